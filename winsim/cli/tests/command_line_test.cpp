/*
 * Checks the number parser and the error text against literal inputs and expected results, with no
 * fixture, since each call depends on its arguments and not on an earlier call.
 */
#include "winsim/cli/command_line.h"

#include <gtest/gtest.h>

#include <limits>

namespace winsim::cli {
namespace {

TEST(ParseUnsignedTest, WholeDigitTextsWithinTheBoundsOnly) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::uint64_t min, max;
    Radix radix;
    std::optional<std::uint64_t> value;
  };
  // "007" shows that a leading zero does not select octal, and "-1" must be refused rather than
  // wrapped to a huge number. The texts ending in 615 and 616 lie on either side of the 64-bit
  // maximum, as do the two long hexadecimal ones. "0x10" appears under both radixes, because only
  // the radix decides whether its 'x' is accepted.
  const Case cases[] = {
      {"0", 0, 255, Radix::kDecimal, 0},
      {"255", 0, 255, Radix::kDecimal, 255},
      {"007", 0, 255, Radix::kDecimal, 7},
      {"256", 0, 255, Radix::kDecimal, std::nullopt},
      {"999", 0, 255, Radix::kDecimal, std::nullopt},
      {"-1", 0, 255, Radix::kDecimal, std::nullopt},
      {"-5", 1, kMax, Radix::kDecimal, std::nullopt},
      {"+5", 1, kMax, Radix::kDecimal, std::nullopt},
      {" 5", 1, kMax, Radix::kDecimal, std::nullopt},
      {"5 ", 1, kMax, Radix::kDecimal, std::nullopt},
      {"abc", 0, kMax, Radix::kDecimal, std::nullopt},
      {"", 0, kMax, Radix::kDecimal, std::nullopt},
      {"0", 1, kMax, Radix::kDecimal, std::nullopt},
      {"18446744073709551615", 0, kMax, Radix::kDecimal, kMax},
      {"18446744073709551616", 0, kMax, Radix::kDecimal, std::nullopt},
      {"0x10", 0, kMax, Radix::kDecimal, std::nullopt},
      {"0x10", 0, kMax, Radix::kDecimalOrHex, 16},
      {"0XfF", 0, kMax, Radix::kDecimalOrHex, 255},
      {"0x", 0, kMax, Radix::kDecimalOrHex, std::nullopt},
      {"0xg", 0, kMax, Radix::kDecimalOrHex, std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", 0, kMax, Radix::kDecimalOrHex, kMax},
      {"0x10000000000000000", 0, kMax, Radix::kDecimalOrHex, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make blanks and the empty text visible in a failure message.
    EXPECT_EQ(ParseUnsigned(c.text, c.min, c.max, c.radix), c.value) << "'" << c.text << "'";
  }
}

TEST(Win32ErrorTextTest, CodeInBothFormsWithTheSystemText) {
  // An exact comparison, so a line break left at the end of the system text would fail it.
  EXPECT_EQ(Win32ErrorText(2), "0x00000002 (2): The system cannot find the file specified.");
  EXPECT_EQ(Win32ErrorText(1024), "0x00000400 (1024)");  // a multiple of 256, without a table text
}

}  // namespace
}  // namespace winsim::cli
