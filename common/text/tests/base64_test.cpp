/*
 * Checks the Base64 functions against fixed pairs, against the alphabet itself and against the
 * coreutils command. The fixed pairs cover padding, cut-off groups and stray characters; the round
 * trips then feed the encoder's output back to the decoder, so a failure there can come from
 * either side. The comparison with coreutils needs a shell with base64 on its path and a temporary
 * folder for the input bytes.
 */
#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

TEST(Base64DecodeTest, StopsAtPaddingOrAStrayCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"Zg==", "f"},      {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"}, {"Zm9v=YmFy", "foo"}, {"Zm9v*YmFy", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vY", "foo"}, {"Zm9v YmFy", "foo"}, {"=abc", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Base64Decode(in), out) << in;
}

// The alphabet is the RFC's, and the decoder reads each character as its position in it.
TEST(Base64DecodeTest, ReadsEachCharacterOfTheAlphabetAsItsPosition) {
  ASSERT_EQ(Base64Alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // 64 characters of 6 bits are 384 bits, exactly 48 bytes, so no padding or cut-off group is
  // involved.
  const std::string bytes = Base64Decode(Base64Alphabet);
  ASSERT_EQ(bytes.size(), 48u);
  for (std::size_t n = 0; n < 64; ++n) {
    const std::size_t bit = n * 6;
    // Two neighbouring bytes form a 16-bit window, because a 6-bit value may cross a byte border.
    // For n = 1, bit is 6 and the shift is 10 - 6 = 4, which takes two bits of byte 0 and four of
    // byte 1. For n = 63 the window starts at the last byte, so 0 stands in for the next one.
    const unsigned pair = static_cast<unsigned char>(bytes[bit / 8]) << 8 |
                          (bit / 8 + 1 < bytes.size() ? static_cast<unsigned char>(bytes[bit / 8 + 1]) : 0u);
    EXPECT_EQ((pair >> (10 - bit % 8)) & 0x3F, n) << Base64Alphabet[n];
  }
}

TEST(Base64EncodeTest, PadsAsTheRfcSaysAndRoundTripsEveryByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  // The three lengths leave remainders 2, 0 and 1 when divided by 3, so each form of padding
  // occurs.
  for (std::size_t cut : {254u, 255u, 256u}) {
    const std::string encoded = Base64Encode(every.substr(0, cut));
    EXPECT_EQ(encoded.find_first_not_of(std::string(Base64Alphabet) + "="), std::string::npos);
    EXPECT_EQ(Base64Decode(encoded), every.substr(0, cut));
  }
}

std::string RunShell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string output;
  std::array<char, 4096> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  // The failure texts hold a space, which Base64 never does, so they cannot equal an expected
  // encoding.
  return pclose(pipe) == 0 ? output : "failed: " + output;
}

// coreutils' base64 as the oracle, both ways, on random bytes of every length up to 100.
TEST(Base64EncodeTest, AgreesWithCoreutilsOnRandomBytes) {
  testbed::TempDir dir("base64");
  const std::string file = (dir.path() / "bytes").string();
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(4648);
  for (std::size_t length = 0; length <= 100; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    testbed::WriteAll(file, bytes);
    const std::string encoded = Base64Encode(bytes);
    // Without -w0 the command breaks lines at 76 characters and ends with a newline, and the texts
    // would differ.
    EXPECT_EQ(RunShell("base64 -w0 '" + file + "'"), encoded) << length;
    EXPECT_EQ(Base64Decode(encoded), bytes) << length;
  }
}

TEST(Base64UrlDecodeTest, TakesTheUrlAlphabetWithOrWithoutPaddingAndRefusesTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"Zg", "f"}, {"Zg==", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"-_8", "\xfb\xff"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Base64UrlDecode(in), out) << in;
  // In turn: the standard alphabet's characters, a lone trailing character (6 bits make no byte),
  // padding inside the text, and a space.
  for (const char* bad : {"+/8", "Zm9vY", "Zm=9", "Zm 9"}) EXPECT_THROW(Base64UrlDecode(bad), std::runtime_error) << bad;
}

}  // namespace
