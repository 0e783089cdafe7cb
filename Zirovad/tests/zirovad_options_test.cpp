/*
 * Checks the command-line parser of Zirovad without starting the program: how a name is built from
 * a volume, how the three positional arguments and the option pairs become a ZirovadOptions, and
 * which snapshot ids count as GUIDs. The tests share no state beyond three constant strings, and
 * Parse turns a list of strings into the argc and argv form the parser takes, with no value
 * meaning a refusal.
 */
#include "Zirovad/zirovad_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using zirovad::ZirovadOptions;

std::optional<ZirovadOptions> Parse(const std::vector<std::wstring>& arguments) {
  // The pointers lead into the caller's strings, which outlive the parse.
  std::vector<const wchar_t*> argv;
  for (const std::wstring& a : arguments) argv.push_back(a.c_str());
  ZirovadOptions options;
  if (!zirovad::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options)) return std::nullopt;
  return options;
}

const std::wstring kVolume = L"\\\\?\\Volume{7a3f0c1e-5d2b-4c8a-9e61-0b4d2f7a8c42}\\";
const std::wstring kLast = L"{08f0cc71-f9a6-43c3-8705-6b422a994a53}";
const std::wstring kCurrent = L"{968b017e-bd32-4ac2-b752-8c5194f5e0ac}";

TEST(ZirovadOptionsTest, OutputNamesComeFromTheFirstBraces) {
  EXPECT_EQ(zirovad::MakeOutputName(kVolume, L"delta.bin"), L"7a3f0c1e_5d2b_4c8a_9e61_0b4d2f7a8c42_delta.bin");
  EXPECT_EQ(zirovad::MakeOutputName(L"x{a-b}y{c-d}", L"unprotected.bin"), L"a_b_unprotected.bin");
  // A volume without braces, or with an opening brace that is not closed, gives no name at all
  // rather than a partial one.
  EXPECT_EQ(zirovad::MakeOutputName(L"C:\\", L"delta.bin"), std::nullopt);
  EXPECT_EQ(zirovad::MakeOutputName(L"\\\\?\\Volume{7a3f", L"delta.bin"), std::nullopt);
}

TEST(ZirovadOptionsTest, OptionsComeInPairsAfterTheThreeArguments) {
  const std::optional<ZirovadOptions> plain = Parse({L"C:\\Agent\\Zirovad.exe", kVolume, kLast, kCurrent});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->programName, L"Zirovad.exe");
  EXPECT_EQ(plain->logPath, L"Zirovad_log.txt");
  EXPECT_EQ(plain->outputPath, L"7a3f0c1e_5d2b_4c8a_9e61_0b4d2f7a8c42_delta.bin");
  EXPECT_EQ(plain->logLevel, 6);
  EXPECT_EQ(Parse({L"/opt/agent/Zirovad.exe", kVolume, kLast, kCurrent})->logPath, L"Zirovad_log.txt");

  // A later pair overrides; a name in the last place takes the empty value.
  const std::optional<ZirovadOptions> pairs =
      Parse({L"Zirovad.exe", kVolume, kLast, kCurrent, L"-of", L"a.bin", L"-lf", L"z.txt", L"-of", L"b.bin", L"-ll"});
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->outputPath, L"b.bin");
  EXPECT_EQ(pairs->logPath, L"z.txt");
  EXPECT_EQ(pairs->logLevel, 0);

  // Values outside 0 to 6 end at 6, the twenty-digit one included, while text without a leading
  // number gives 0. Leading blanks and trailing letters are tolerated, so " 4x" is 4.
  const struct {
    const wchar_t* value;
    int level;
  } levels[] = {{L"9", 6}, {L"-1", 6}, {L"abc", 0}, {L"3", 3}, {L"0", 0}, {L" 4x", 4}, {L"99999999999999999999", 6}};
  for (const auto& l : levels)
    EXPECT_EQ(Parse({L"Zirovad.exe", kVolume, kLast, kCurrent, L"-ll", l.value})->logLevel, l.level) << l.value;

  // In order: an argument short, an unknown option, a known option in the wrong letter case, and a
  // volume without braces.
  const std::vector<std::vector<std::wstring>> bad = {
      {L"Zirovad.exe", kVolume, kLast},
      {L"Zirovad.exe", kVolume, kLast, kCurrent, L"-x", L"v"},
      {L"Zirovad.exe", kVolume, kLast, kCurrent, L"-OF", L"a.bin"},
      {L"Zirovad.exe", L"C:\\", kLast, kCurrent},
  };
  for (const std::vector<std::wstring>& arguments : bad) EXPECT_FALSE(Parse(arguments)) << arguments.size();
}

TEST(ZirovadOptionsTest, SnapshotIdsAreGuidsInBraces) {
  zirovad::vss::Guid guid{};
  ASSERT_TRUE(zirovad::ParseSnapshotGuid(L"{08F0CC71-f9a6-43c3-8705-6b422a994a53}", &guid));
  // 08F0CC71 is stored as 71 CC F0 08, so the last pair of digits comes first.
  EXPECT_EQ(guid[0], 0x71);  // the first group little-endian, as Windows keeps it
  EXPECT_EQ(guid[3], 0x08);
  // Each id breaks one rule: no braces, a digit short, no GUID at all, a letter that is not
  // hexadecimal.
  for (const wchar_t* id : {L"08f0cc71-f9a6-43c3-8705-6b422a994a53", L"{08f0cc71-f9a6-43c3-8705-6b422a994a5}",
                            L"{last}", L"{08f0cc71-f9a6-43c3-8705-6b422a994a5g}"})
    EXPECT_FALSE(zirovad::ParseSnapshotGuid(id, &guid)) << id;
}

}  // namespace
