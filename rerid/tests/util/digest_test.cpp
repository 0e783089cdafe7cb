// Digest hashers: public vectors, the BLAKE2b-512 prefix (not BLAKE2b-256), streaming splits
// against the coreutils and b3sum tools, finalize_reset, cloning and the name table.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "testbed/temp_dir/temp_dir.h"
#include "util/digest.h"

namespace {

using rerid::util::DigestHasher;
using rerid::util::hasher_for_algorithm;
using rerid::util::to_hex;

// Checks the hashers behind one lookup by name, first against fixed digests and then against
// digests printed by outside programs. The helper hashes a text in a single update with a fresh
// hasher, and the reset and clone checks take its result as their reference, so they lean on the
// fixed vectors being right. Finalizing consumes the hasher it is given, while finalize_reset
// leaves it ready for the next message. The last test needs b2sum, b3sum, sha256sum and sha512sum
// to be installed and fails without them.
std::string digest_of(const char* algo, std::string_view text) {
  auto h = hasher_for_algorithm(algo);
  h->update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return to_hex(DigestHasher::finalize(std::move(h)));
}

TEST(Digest, PublicVectors) {
  struct Case {
    const char* algo;
    const char* input;
    const char* hex;
  } cases[] = {
      {"blake2b", "abc", "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"},
      {"blake2b", "", "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"},
      {"blake3", "", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"blake3", "abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
       "e80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_of(c.algo, c.input), c.hex) << c.algo << " " << c.input;
  // BLAKE2b-256 of "abc" is a different value; the store's digest must not be it.
  EXPECT_NE(digest_of("blake2b", "abc").substr(0, 8), "bddd813c");
}

TEST(Digest, NamesAreExactAndSizesFixed) {
  // The lookup takes exact spellings: another case, a hyphen, a space at either end or an empty
  // name gives a null pointer, not some default hasher.
  for (const char* bad : {"SHA256", "sha-256", " sha256", "sha256 ", "Blake3", "blake2b256", ""}) {
    EXPECT_EQ(hasher_for_algorithm(bad), nullptr) << bad;
  }
  EXPECT_EQ(hasher_for_algorithm("blake2b")->output_size(), 32u);
  EXPECT_EQ(hasher_for_algorithm("blake3")->output_size(), 32u);
  EXPECT_EQ(hasher_for_algorithm("sha256")->output_size(), 32u);
  EXPECT_EQ(hasher_for_algorithm("sha512")->output_size(), 64u);
}

TEST(Digest, FinalizeResetCloneAndReset) {
  for (const char* algo : {"blake2b", "blake3", "sha256", "sha512"}) {
    auto h = hasher_for_algorithm(algo);
    const uint8_t abc[] = {'a', 'b', 'c'};
    h->update(abc);
    // The clone is taken after the first abc and must keep that state while the original goes on
    // to abcabc.
    auto clone = h->box_clone();
    h->update(abc);
    EXPECT_EQ(to_hex(h->finalize_reset()), digest_of(algo, "abcabc")) << algo;
    // Nothing was fed in since the last finalize_reset, so this gives the digest of empty input.
    EXPECT_EQ(to_hex(h->finalize_reset()), digest_of(algo, "")) << algo;
    EXPECT_EQ(to_hex(DigestHasher::finalize(std::move(clone))), digest_of(algo, "abc")) << algo;
    h->update(abc);
    h->reset();
    EXPECT_EQ(to_hex(h->finalize_reset()), digest_of(algo, "")) << algo;
  }
}

std::string run_tool(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // The tools print the digest, a space and the file name, so the cut keeps the digest.
  return out.substr(0, out.find(' '));
}

// A random 1 MiB file fed in uneven pieces around the BLAKE2b block (128) and BLAKE3 chunk
// (1024) sizes must give what the command-line tools give for the whole file.
TEST(Digest, StreamingSplitsMatchCommandLineTools) {
  const testbed::TempDir dir("rerid-digest");
  const auto file = dir.path() / "data";
  std::vector<uint8_t> data(1 << 20);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a tool reads it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

  const std::string f = file.string();
  struct Tool {
    const char* algo;
    std::string command;
    size_t hex_len;
  } tools[] = {{"blake2b", "b2sum " + f, 64}, {"blake3", "b3sum " + f, 64}, {"sha256", "sha256sum " + f, 64},
               {"sha512", "sha512sum " + f, 128}};
  const size_t splits[] = {1, 127, 128, 129, 1023, 1024, 1025};
  for (const auto& t : tools) {
    // b2sum prints 128 digits and the hasher keeps the first 32 bytes, hence 64 here.
    std::string expected = run_tool(t.command).substr(0, t.hex_len);
    ASSERT_EQ(expected.size(), t.hex_len) << t.command;
    auto h = hasher_for_algorithm(t.algo);
    size_t pos = 0, k = 0;
    while (pos < data.size()) {
      // The seven sizes add up to 3457, so after 303 rounds 1105 bytes are left: 1, 127, 128, 129
      // and a last piece cut to 720.
      size_t n = std::min(splits[k++ % std::size(splits)], data.size() - pos);
      h->update({data.data() + pos, n});
      pos += n;
    }
    EXPECT_EQ(to_hex(DigestHasher::finalize(std::move(h))), expected) << t.algo;
  }
}

}  // namespace
