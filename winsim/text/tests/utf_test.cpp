/*
 * Checks the UTF-8, UTF-16 and wide-text conversions against fixed byte sequences. The first test
 * sends each sample through every pair of opposite conversions, so an error on one side shows as a
 * mismatch. The others cover malformed input, which the strict functions refuse by raising and
 * ReplaceInvalidUtf8 repairs.
 */
#include "winsim/text/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(UtfTest, RoundTripsAndCountsUtf16) {
  const struct {
    std::wstring wide;
    std::string utf8;
    std::size_t utf16Units;
  } cases[] = {
      {L"", "", 0},
      {L"AGENT_PATH", "AGENT_PATH", 10},
      {L"caf\u00e9", "caf\xc3\xa9", 4},
      {L"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf", 2},
      {L"\U0001F600x", "\xf0\x9f\x98\x80x", 3},  // astral: a surrogate pair in UTF-16
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winsim::WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(winsim::Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(winsim::Utf16Length(c.wide), c.utf16Units);
    // The terminator adds one unit before doubling: empty text takes 2 bytes, and the 3-unit emoji
    // sample takes 8.
    EXPECT_EQ(winsim::Utf16ByteCount(c.wide, true), (c.utf16Units + 1) * 2);
    EXPECT_EQ(winsim::Utf16ToWide(winsim::WideToUtf16(c.wide)), c.wide);
    std::string le = winsim::WideToUtf16LeBytes(c.wide);
    EXPECT_EQ(le.size(), c.utf16Units * 2);
    EXPECT_EQ(winsim::Utf16LeBytesToWide(le.data(), le.size()), c.wide);
  }
  // The explicit length of 6 keeps the embedded zero bytes; a plain C string would end after "A".
  EXPECT_EQ(winsim::WideToUtf16LeBytes(L"A\U0001F600"), std::string("A\0\x3d\xd8\x00\xde", 6));
}

TEST(UtfTest, InvalidInputRaises) {
  // In order: a stray continuation byte, a sequence cut short, an overlong "/", the encoded
  // surrogate U+D800, the value 0x110000, and a three-byte sequence missing its last byte.
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_THROW(winsim::Utf8ToWide(bad), winsim::TextCodecError) << bad;
  EXPECT_THROW(winsim::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), winsim::TextCodecError);
  EXPECT_THROW(winsim::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), winsim::TextCodecError);
  EXPECT_THROW(winsim::Utf16ToWide(std::u16string(1, u'\xDC00')), winsim::TextCodecError);
  // The high surrogate has a successor here, but "x" is no low surrogate.
  EXPECT_THROW(winsim::Utf16ToWide(std::u16string(u"\xD800x")), winsim::TextCodecError);
}

TEST(UtfTest, ReplaceInvalidUtf8KeepsWellFormedSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\x80", "\xef\xbf\xbd"},
      {"a\xc3", "a\xef\xbf\xbd"},                                  // cut short at the end
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                     // overlong: both bytes
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},    // an encoded surrogate
      {"\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx"},                   // the next character survives
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(winsim::ReplaceInvalidUtf8(in), out) << in;
    // Whatever the input, the repaired text must pass the strict decoder.
    EXPECT_NO_THROW(winsim::Utf8ToWide(winsim::ReplaceInvalidUtf8(in)));
  }
}

}  // namespace
