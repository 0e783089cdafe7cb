// Shared set-up of the local cache tests: the connection tests' folder (the agent's folder and the
// machine root at once, its log, an appliance stand-in on demand), drive D: made, rezeze.cfg written,
// the notification events recorded by the ETW stand-in, a recorder in front of a library table, and
// block keys and data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/local_cache/local_cache.h"
#include "agent/local_cache/local_cache_setup.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "recording_rerid.h"
#include "testbed/etw_events/etw_events.h"

namespace lc_test {

// A 32-byte key and a block of `size` bytes, both made from `n` (different n, different bytes).
LocalCache::BlockKey KeyOf(std::uint32_t n);
std::vector<std::uint8_t> BlockOf(std::uint32_t n, std::size_t size = 65536);

// Notification events recorded so far.
using Event = testbed::AgentEvent;
inline std::vector<Event> RecordedEvents() { return testbed::RecordedAgentEvents(); }
inline std::vector<unsigned> RecordedEventIds() { return testbed::RecordedAgentEventIds(); }
inline void ClearRecordedEvents() { testbed::ClearRecordedAgentEvents(); }

// The build's librerid.so, loaded once per process.
const ReridApi& RealLibrary();

class LocalCacheTest : public conn_test::ConnTest {
 public:
  void SetUp() override;
  void TearDown() override;

 protected:
  // Writes rezeze.cfg (key=value lines) and gives the "default" instance loaded from it.
  CConfigFile& Config(const std::string& lines);
  // The host folder of drive D:.
  static std::filesystem::path DriveD();
  // Opens a store through OpenLocalCache with the test's passphrase and `config`.
  std::unique_ptr<LocalCache::LocalCacheRerid> OpenStore(CConfigFile& config, const std::string& path,
                                                         std::uint32_t batchSize, std::uint32_t retries = 2,
                                                         std::uint32_t waitSeconds = 1);
  // Starts recording in front of `target` and makes the recorder the process's table.
  RecordingRerid& Record(const ReridApi& target);

  static constexpr const char* kPassphrase = "device-passphrase-0123456789abcdef-xyz";
  static constexpr const char* kSystemId = "6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de";
  std::unique_ptr<RecordingRerid> recorder_;
};

}  // namespace lc_test
