/*
 * Compares formatted text with literal expectations, first for wide formats and then for narrow
 * ones. The run-time path is tested by installing a handler that records the report and returns,
 * which lets the test also see the empty result. The last test covers the escaping of line breaks.
 */
#include "common/format/win_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "common/format/invalid_parameter.h"

namespace {

using voduzo::WinFormat;

struct Case {
  std::wstring got;
  std::wstring want;
};

TEST(WinFormatTest, WideFormatsFollowTheWindowsRuntime) {
  // The variable gives the null a wide-text type; a bare nullptr would be packed as ArgKind::Null
  // and test another path.
  const wchar_t* nullWide = nullptr;
  // Several rows depend on cutting to the conversion's width: 65537 is 0x10001, so %hd keeps the
  // low 16 bits and prints 1, while -1 under %hu gives 65535. In "%05d" the zeros follow the sign,
  // hence -0042.
  const Case cases[] = {
      {WinFormat(L"%s|%S", L"wide", "narrow"), L"wide|narrow"},
      {WinFormat(L"%ls|%hs", std::wstring(L"w"), std::string("n")), L"w|n"},
      {WinFormat(L"%s", nullWide), L"(null)"},
      {WinFormat(L"%d %i", -5, 42), L"-5 42"},
      {WinFormat(L"%ld", 0x100000005LL), L"5"},  // 32-bit: a 64-bit value is cut
      {WinFormat(L"%lu", -1), L"4294967295"},
      {WinFormat(L"(0x%08lx)", 5u), L"(0x00000005)"},
      {WinFormat(L"%08lX", 0xC0000005u), L"C0000005"},
      {WinFormat(L"%lld|%llu", LLONG_MIN, ULLONG_MAX), L"-9223372036854775808|18446744073709551615"},
      {WinFormat(L"%I64d %I64u", -2LL, 3ull), L"-2 3"},
      {WinFormat(L"%zu", std::size_t{1} << 40), L"1099511627776"},
      {WinFormat(L"%hd %hu", 65537, -1), L"1 65535"},
      {WinFormat(L"[T:%.8x]", 0x1a2bu), L"[T:00001a2b]"},
      {WinFormat(L"%8s|%-8s|", L"INFO", L"WARN"), L"    INFO|WARN    |"},
      {WinFormat(L"%.3s|%.2S", L"abcdef", "xyz"), L"abc|xy"},
      {WinFormat(L"%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 5, 5), L"   42|42   |-0042|+5| 5"},
      {WinFormat(L"%#x %#o %o %X", 255, 8, 8, 0xabu), L"0xff 010 10 AB"},
      {WinFormat(L"%.0d|%.3d", 0, 7), L"|007"},
      {WinFormat(L"%*d|%-*d|%.*s", 5, 42, 4, 1, 2, L"abc"), L"   42|1   |ab"},
      {WinFormat(L"%.2f %g %e", 3.14159, 0.5, 1500.0), L"3.14 0.5 1.500000e+03"},
      {WinFormat(L"%c%C%hc%lc", L'w', 'n', 'h', L'l'), L"wnhl"},
      {WinFormat(L"%p", reinterpret_cast<void*>(0x1234)), L"0000000000001234"},
      {WinFormat(L"100%% %d%%", 5), L"100% 5%"},
      {WinFormat(L"%S", "caf\xc3\xa9"), std::wstring(L"caf\xc3\xa9")},  // narrow bytes widen by value
      {WinFormat(L"%d %u", true, 'A'), L"1 65"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WinFormatTest, NarrowFormatsSwapTheMeaningOfSAndCapitalS) {
  struct NCase {
    std::string got;
    std::string want;
  };
  // U+263A is above 0xFF and becomes '?', while U+00E9 fits and is stored as the single byte E9.
  // In the %lu row, 4294967296 + 7 keeps only its low 32 bits, which leaves 7.
  const NCase cases[] = {
      {WinFormat("%s|%S", "narrow", L"wide"), "narrow|wide"},
      {WinFormat("%hs|%ls", "n", L"w"), "n|w"},
      {WinFormat("%S", L"\u263a\u00e9"), "?\xe9"},  // above 255 does not fit a narrow output
      {WinFormat("%04d-%02d-%02d %02d:%02d:%02d.%03d [T:%.8x] %8S: ", 2024, 3, 7, 9, 5, 1, 42, 0xbeefu, L"INFO"),
       "2024-03-07 09:05:01.042 [T:0000beef]     INFO: "},
      {WinFormat("%ld %lu", -1L, 4294967296ul + 7), "-1 7"},
      {WinFormat("%c%C", 'n', L'w'), "nw"},
  };
  for (const NCase& c : cases) EXPECT_EQ(c.got, c.want);
}

std::wstring g_reported;
// Returning instead of ending the process is what allows the loop below to continue after a bad
// format. The text is copied because the pointer belongs to the reporter.
void RecordingHandler(const wchar_t* expression, const wchar_t*, const wchar_t*, unsigned int, std::uintptr_t) {
  g_reported = expression ? expression : L"";
}

TEST(WinFormatTest, RuntimeFormatThatDoesNotFitReachesTheInvalidParameterHandler) {
  auto previous = voduzo::SetInvalidParameterHandler(&RecordingHandler);
  const struct {
    std::wstring format;
    // The arguments are the same wide text and integer for every row, so the first format fits and
    // the others fail on a kind or on a refused letter.
    bool fits;
  } cases[] = {{L"%s and %d", true}, {L"%S", false}, {L"%d %d", false}, {L"%y", false}, {L"%n", false}};
  for (const auto& c : cases) {
    // Cleared for each row, so a report from an earlier format cannot satisfy the check.
    g_reported.clear();
    std::wstring out = WinFormat(voduzo::RuntimeFormat(c.format), L"text", 3);
    if (c.fits) {
      EXPECT_EQ(out, L"text and 3") << c.format;
      EXPECT_TRUE(g_reported.empty()) << c.format;
    } else {
      EXPECT_EQ(out, L"") << c.format;
      EXPECT_FALSE(g_reported.empty()) << c.format;
    }
  }
  // The handler is process-wide, so it is put back for whatever runs afterwards.
  voduzo::SetInvalidParameterHandler(previous);
}

// The last case fixes that an existing backslash is not doubled.
TEST(WinFormatTest, OutsideTextCannotStartALogLine) {
  EXPECT_EQ(voduzo::EscapeOutsideText(L"a\r\n2024-01-01 forged"), L"a\\r\\n2024-01-01 forged");
  EXPECT_EQ(voduzo::EscapeOutsideText(std::string("x\ny\rz")), "x\\ny\\rz");
  EXPECT_EQ(voduzo::EscapeOutsideText(std::string("plain \\ text")), "plain \\ text");
}

}  // namespace
