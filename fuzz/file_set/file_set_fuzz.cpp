// The chunk store's resilient file sets as a store reads them back: every copy checked against its
// JSON hash companion (read_copies over read_verified_copy), then the set's read that picks the best
// copy and repairs the others (read_from_resilient_file_set_attempt). Input: a flag byte (bit 0:
// a copy without a companion is accepted, bit 1: repair is allowed), the copy count (1 to 3), then
// per copy a flag byte (bit 0: its data file exists, bit 1: its companion exists), its data and its
// companion as fields. Checked: one result per copy, in order; a copy that reads gives its file's
// bytes, and one read with a companion matches the digest that companion names; the set's read
// gives the lowest-numbered verified copy, or without one the lowest-numbered copy taken without a
// companion, and fails only when no copy reads; after a repaired read every copy reads and each that
// had failed holds the bytes given.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "util/digest.h"
#include "util/file_set.h"
#include "util/file_set_io.h"

namespace {

namespace fs = std::filesystem;
using rerid::util::CopyReadResult;

struct Copy {
  bool data = false, companion = false;
  std::string bytes, hash;
};

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether the companion text names the bytes' digest under one of the store's algorithms.
bool CompanionNamesDigest(const std::string& companion, const std::vector<std::uint8_t>& bytes) {
  for (const char* algorithm : {"blake2b", "blake3", "sha256", "sha512"}) {
    if (companion.find(std::string("\"") + algorithm + "\"") == std::string::npos) continue;
    auto hasher = rerid::util::hasher_for_algorithm(algorithm);
    hasher->update(bytes);
    if (Lower(companion).find(rerid::util::to_hex(rerid::util::DigestHasher::finalize(std::move(hasher)))) !=
        std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.TakeByte();
  const bool acceptMissing = (flags & 1) != 0;
  const auto repair = flags & 2 ? rerid::util::ReadRepair::Allowed : rerid::util::ReadRepair::Never;
  const std::uint32_t count = 1 + in.TakeByte() % 3;
  std::vector<Copy> copies(count);
  for (Copy& copy : copies) {
    const std::uint8_t present = in.TakeByte();
    copy.data = (present & 1) != 0;
    copy.companion = (present & 2) != 0;
    copy.bytes = std::string(in.TakeField());
    copy.hash = std::string(in.TakeField());
  }
  const fs::path folder = fuzz::ScratchFolder() / "set";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path nominal = folder / "dbconfig.rerid";
  for (std::uint32_t i = 0; i < count; ++i) {
    const fs::path copy = rerid::util::copy_path(nominal, i + 1);
    if (copies[i].data) testbed::WriteAll(copy, copies[i].bytes);
    if (copies[i].companion) testbed::WriteAll(rerid::util::hash_file_path(copy), copies[i].hash);
  }

  const std::vector<CopyReadResult> results = rerid::util::read_copies(nominal, count, std::nullopt, acceptMissing);
  FUZZ_CHECK(results.size() == count, "not one result per copy");
  std::optional<std::uint32_t> verified, unverified;
  for (std::uint32_t i = 0; i < count; ++i) {
    FUZZ_CHECK(results[i].copy_index == i + 1, "the results are out of order");
    if (!results[i].outcome.ok()) continue;
    const std::vector<std::uint8_t>& bytes = results[i].outcome.value();
    FUZZ_CHECK(copies[i].data && std::string(bytes.begin(), bytes.end()) == copies[i].bytes,
               "a copy read gives other bytes than its file's");
    if (copies[i].companion) {
      FUZZ_CHECK(CompanionNamesDigest(copies[i].hash, bytes), "a copy verified against a companion naming another digest");
      if (!verified) verified = i;
    } else {
      FUZZ_CHECK(acceptMissing, "a copy without a companion read although those are refused");
      if (!unverified) unverified = i;
    }
  }

  auto set = rerid::util::read_from_resilient_file_set_attempt(count, nominal, std::nullopt, acceptMissing, repair);
  const std::optional<std::uint32_t> chosen = verified ? verified : unverified;
  FUZZ_CHECK(set.ok() == chosen.has_value(), "the set's read and its copies disagree on whether it reads");
  if (!set.ok()) return 0;
  FUZZ_CHECK(std::string(set.value().begin(), set.value().end()) == copies[*chosen].bytes,
             "the set's read gave other than the best copy");
  if (repair == rerid::util::ReadRepair::Allowed && verified) {
    const std::vector<CopyReadResult> again = rerid::util::read_copies(nominal, count, std::nullopt, acceptMissing);
    for (std::uint32_t i = 0; i < count; ++i) {
      FUZZ_CHECK(again[i].outcome.ok(), "a copy does not read after a repaired read");
      if (!results[i].outcome.ok())
        FUZZ_CHECK(again[i].outcome.value() == set.value(), "a repaired copy holds other bytes");
    }
  }
  return 0;
}
