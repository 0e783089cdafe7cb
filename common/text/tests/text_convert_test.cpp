#include "common/text/text_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(TextConvertTest, ConvertsComparesAndLowers) {
  EXPECT_EQ(WideToUtf8(L"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToWide("\xc3\xa9\xf0\x9f\x98\x80"), L"\u00e9\U0001F600");
  EXPECT_THROW(Utf8ToWide("\xff"), std::range_error);
  EXPECT_EQ(ValidUtf8Copy("a\xff\xc3\xa9"), "a\xef\xbf\xbd\xc3\xa9");
  EXPECT_TRUE(StringEquals(std::string("true"), "true"));
  EXPECT_FALSE(StringEquals(std::string("True"), "true"));
  EXPECT_FALSE(StringEquals(std::string(""), static_cast<const char*>(nullptr)));
  EXPECT_EQ(ToLowerCopy(std::string("SeDebugPrivilege")), "sedebugprivilege");
  EXPECT_EQ(ToLowerCopy(std::wstring(L"C:\\A\\X.EXE")), L"c:\\a\\x.exe");
}

// Wide text is the agent's own: a character that is no code point is written as U+FFFD, never raised.
TEST(TextConvertTest, WideToUtf8WritesReplacementForNonCodePoints) {
  const std::pair<std::wstring, std::string> cases[] = {
      {std::wstring(1, static_cast<wchar_t>(0xD800)), "\xef\xbf\xbd"},
      {std::wstring(1, static_cast<wchar_t>(0xDFFF)), "\xef\xbf\xbd"},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), "\xef\xbf\xbd"},
      {L"a" + std::wstring(1, static_cast<wchar_t>(0xD800)) + L"\U0010FFFF", "a\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [wide, utf8] : cases) EXPECT_EQ(WideToUtf8(wide), utf8);
}

}  // namespace

TEST(TextConvertTest, Utf16ToWideReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::wstring out;
  };
  const Case cases[] = {
      {u"report.docx", L"report.docx"},
      {u"a\U0001F600b", L"a\U0001F600b"},                      // a pair becomes one code point
      {std::u16string(u"a") + char16_t(0xD800) + u"b", L"a\uFFFDb"},  // lone high
      {std::u16string(u"a") + char16_t(0xDC00), L"a\uFFFD"},           // lone low at the end
      {std::u16string(1, char16_t(0xD800)), L"\uFFFD"},                // high at the end
      {u"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToWideReplacing(c.in), c.out);
}
