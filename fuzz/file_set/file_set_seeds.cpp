// Seeds of the resilient file set target: sets the store's own writer wrote (one and three copies,
// each with its companion, under each of the four algorithms), and the same with one copy damaged,
// one companion missing and one data file missing.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "util/file_set.h"
#include "util/file_set_io.h"

namespace {

namespace fs = std::filesystem;

struct Written {
  std::vector<std::string> bytes, hashes;
};

Written Write(std::uint32_t copies, const std::string& data, const char* algorithm) {
  const fs::path folder = fuzz::ScratchFolder() / "seed-set";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path nominal = folder / "dbconfig.rerid";
  const std::vector<std::uint8_t> bytes(data.begin(), data.end());
  if (!rerid::util::write_resilient_file_set_attempt(copies, nominal, bytes, rerid::util::SyncPolicy::NoSync,
                                                     std::nullopt, std::string_view(algorithm))
           .ok())
    throw std::runtime_error("the seed set cannot be written");
  Written out;
  for (std::uint32_t i = 1; i <= copies; ++i) {
    const fs::path copy = rerid::util::copy_path(nominal, i);
    out.bytes.push_back(testbed::ReadAll(copy));
    out.hashes.push_back(testbed::ReadAll(rerid::util::hash_file_path(copy)));
  }
  return out;
}

// `present` per copy: bit 0 its data file, bit 1 its companion.
std::string SetInput(std::uint8_t flags, const Written& set, const std::vector<std::uint8_t>& present) {
  std::string out(1, static_cast<char>(flags));
  out.push_back(static_cast<char>(set.bytes.size() - 1));
  for (std::size_t i = 0; i < set.bytes.size(); ++i)
    out += std::string(1, static_cast<char>(present[i])) + fuzz::Field(set.bytes[i]) + fuzz::Field(set.hashes[i]);
  return out;
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  const std::string data = "\xa4" "dbconfig record bytes";
  for (const char* algorithm : {"sha256", "blake2b", "blake3", "sha512"})
    sink.Add(std::string("one-copy-") + algorithm, SetInput(2, Write(1, data, algorithm), {3}));
  Written three = Write(3, data, "sha256");
  sink.Add("three-copies", SetInput(2, three, {3, 3, 3}));
  sink.Add("missing-companion-accepted", SetInput(3, three, {1, 3, 3}));
  sink.Add("missing-data-file", SetInput(2, three, {2, 3, 3}));
  three.bytes[0][3] ^= 0x20;
  sink.Add("first-copy-damaged", SetInput(2, three, {3, 3, 3}));
  sink.Add("first-copy-damaged-no-repair", SetInput(0, three, {3, 3, 3}));
}
