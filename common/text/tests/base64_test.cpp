#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace {

TEST(Base64DecodeTest, StopsAtPaddingOrAStrayCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"Zg==", "f"},      {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"}, {"Zm9v=YmFy", "foo"}, {"Zm9v*YmFy", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vY", "foo"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Base64Decode(in), out) << in;
}

TEST(Base64UrlDecodeTest, TakesTheUrlAlphabetWithOrWithoutPaddingAndRefusesTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"Zg", "f"}, {"Zg==", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}, {"-_8", "\xfb\xff"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Base64UrlDecode(in), out) << in;
  for (const char* bad : {"+/8", "Zm9vY", "Zm=9", "Zm 9"}) EXPECT_THROW(Base64UrlDecode(bad), std::runtime_error) << bad;
}

}  // namespace
