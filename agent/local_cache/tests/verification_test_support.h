// Shared set-up of the verification and trimming tests: the local cache tests' folder with the
// verification files removed before each case, and the verification log's lines of the case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "local_cache_test_support.h"

namespace lc_test {

class VerificationTest : public LocalCacheTest {
 public:
  void SetUp() override;

 protected:
  // What the case wrote to local_cache_verification.log.
  std::string VerifyLogText() const;
  // A case of a table starts afresh: no store on drive D:, no statistics or state file.
  void RemoveStoreAndVerificationFiles() const;
  static constexpr const char* kVolumeId = "\\\\?\\Volume{0c33aaaa-1111-2222-3333-444455556666}";
  std::uint64_t logStart_ = 0;
};

}  // namespace lc_test
