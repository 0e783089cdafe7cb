#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(Base64DecodeTest, StopsAtPaddingOrAStrayCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"Zg==", "f"},      {"Zm8=", "fo"},        {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"}, {"Zm9v=YmFy", "foo"}, {"Zm9v*YmFy", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vY", "foo"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Base64Decode(in), out) << in;
}

}  // namespace
