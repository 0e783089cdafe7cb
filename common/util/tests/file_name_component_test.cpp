/*
 * Runs accepted and refused texts through the narrow check and a few through the wide one, which
 * has its own character type and so its own instance of the template.
 */
#include "common/util/file_name_component.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FileNameComponentTest, RefusesWhatCouldLeaveOrWidenTheFolder) {
  const std::string pass[] = {"6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de", "{6F1C1A9E-2B1C}", "ps_1.a", "a.b.c",
                              "caf\xc3\xa9"};
  for (const std::string& text : pass) EXPECT_TRUE(IsSafeFileNameComponent(text)) << text;
  // The explicit length keeps the NUL inside the last text; without it the string would end at "a"
  // and pass.
  const std::string refuse[] = {"",     "../x",  "..",   "a..b", "a/b",  "a\\b", "C:x",  "a*",   "a?",
                                "<a>",  "a\"b",  "a|b",  "a\tb", "a\nb", "\x7f", "\x01", std::string("a\0b", 3)};
  for (const std::string& text : refuse) EXPECT_FALSE(IsSafeFileNameComponent(text)) << text;
  EXPECT_TRUE(IsSafeFileNameComponent(std::wstring(L"6F1C1A9E_2B1C")));
  EXPECT_FALSE(IsSafeFileNameComponent(std::wstring(L"..\\x")));
  EXPECT_FALSE(IsSafeFileNameComponent(std::wstring(L"a\u0000b", 3)));
}

}  // namespace
