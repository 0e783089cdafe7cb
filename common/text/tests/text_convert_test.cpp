#include "common/text/text_convert.h"

#include <gtest/gtest.h>

namespace {

TEST(TextConvertTest, ConvertsComparesAndLowers) {
  EXPECT_EQ(WideToUtf8(L"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToWide("\xc3\xa9\xf0\x9f\x98\x80"), L"\u00e9\U0001F600");
  EXPECT_THROW(Utf8ToWide("\xff"), std::range_error);
  EXPECT_THROW(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDFFF))), std::range_error);
  EXPECT_TRUE(StringEquals(std::string("true"), "true"));
  EXPECT_FALSE(StringEquals(std::string("True"), "true"));
  EXPECT_FALSE(StringEquals(std::string(""), static_cast<const char*>(nullptr)));
  EXPECT_EQ(ToLowerCopy(std::string("SeDebugPrivilege")), "sedebugprivilege");
  EXPECT_EQ(ToLowerCopy(std::wstring(L"C:\\A\\X.EXE")), L"c:\\a\\x.exe");
}

}  // namespace
