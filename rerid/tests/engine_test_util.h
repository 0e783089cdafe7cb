// Shared helpers of the engine tests: a scratch directory, whole-file reads and writes, an
// independent SHA-256, a sleeper that does not sleep, a log capture and the tree checker.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "primitives/log.h"
#include "primitives/retryable_processor.h"
#include "testbed/temp_dir/temp_dir.h"

namespace rerid::testing {

namespace fs = std::filesystem;

class ScratchDir : public testbed::TempDir {
 public:
  ScratchDir() : testbed::TempDir("rerid-engine") {}
  fs::path operator/(const std::string& name) const { return path() / name; }
};

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const fs::path& p) {
  auto b = read_bytes(p);
  return {b.begin(), b.end()};
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void write_text(const fs::path& p, const std::string& text) { write_bytes(p, {text.begin(), text.end()}); }

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Hex digest through OpenSSL directly, independent of the store's hashers.
inline std::string evp_hex(const EVP_MD* md, const std::vector<uint8_t>& data, size_t take = 0) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  if (take != 0 && take < n) n = static_cast<unsigned int>(take);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}
inline std::string sha256_hex(const std::vector<uint8_t>& data) { return evp_hex(EVP_sha256(), data); }

inline std::string companion_json(const std::string& algo, const std::string& hex) {
  return "{\"hashalgo\":\"" + algo + "\",\"hashhex\":\"" + hex + "\"}";
}

class NoSleep final : public db::retryable_processor::Sleeper {
 public:
  void sleep_one_second() override { ++sleeps; }
  int sleeps = 0;
};

// Installs a capture sink for the test's lifetime.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<log::CaptureSink>()) { log::set_sink(sink_); }
  ~LogCapture() { log::set_sink(nullptr); }
  std::vector<std::string> messages() const { return sink_->messages(); }
  bool contains(const std::string& part) const {
    for (const auto& m : sink_->messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<log::CaptureSink::Line> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_;
};

// Runs the independent Python checker over a tree: every companion verifies, every record and
// index decodes. Returns the checker's exit status (0 = clean).
inline int check_tree(const fs::path& root) {
  const std::string cmd = "/usr/bin/python3 " RERID_TREE_CHECKER " '" + root.string() + "'";
  return std::system(cmd.c_str());
}

// Whether every "dbconfig" copy in `dir` records `sealed`, decoded by the Python checker.
inline bool dbconfig_sealed_is(const fs::path& dir, bool sealed) {
  const std::string cmd = "/usr/bin/python3 " RERID_TREE_CHECKER " --sealed '" + dir.string() + "' " +
                          (sealed ? "true" : "false");
  return std::system(cmd.c_str()) == 0;
}

}  // namespace rerid::testing
