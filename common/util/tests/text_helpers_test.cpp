/*
 * Pins down the edge cases of the text helpers and of the search for a server name in log text.
 * The helper tests are mostly tables of input and expected output, with the input streamed into
 * many failure messages so the failing row can be told. The log tests build their text from lines
 * in the logger's layout and append to a growing log, so the order of the lines decides which
 * marker is expected. They use plain strings, with no log file and no logger.
 */
#include "common/util/text_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/util/server_in_log.h"

namespace {

using Items = std::vector<std::string>;

TEST(TextHelpersTest, TrimSplitAndJoin) {
  // Both ends carry all six trimmed characters in mirrored order, while the blank between the
  // letters must survive.
  std::string text = " \t\r\n\v\fa b\f\v\n\r\t ";
  TrimString(text);
  EXPECT_EQ(text, "a b");
  // Text with nothing but white space has no first character to keep and must become empty.
  text = " \t ";
  TrimString(text);
  EXPECT_EQ(text, "");

  struct SplitCase {
    const char* text;
    const char* separators;
    Items pieces;
  };
  // "a;;b;" cuts into "a", "", "b" and ""; the two empty pieces are dropped. The second row mixes
  // both separators, and blanks around a piece go while its text stays.
  for (const SplitCase& c : std::vector<SplitCase>{{"a;;b;", ";", {"a", "b"}},
                                                   {" x , y;z ", ",;", {"x", "y", "z"}},
                                                   {"", ";", {}},
                                                   {" ; ; ", ";", {}},
                                                   {"one", ";", {"one"}}}) {
    EXPECT_EQ(SplitAndTrim(c.text, c.separators), c.pieces) << c.text;
  }

  EXPECT_EQ(JoinStrings({"a", "b", "c"}, "; "), "a; b; c");
  EXPECT_EQ(JoinStrings({}, ","), "");

  struct JoinCase {
    Items items;
    const char* text;
  };
  // The separator is passed without a blank because the helper adds one after it; no separator
  // comes before the final "and".
  for (const JoinCase& c : std::vector<JoinCase>{{{}, ""},
                                                 {{"a"}, "a"},
                                                 {{"a", "b"}, "a and b"},
                                                 {{"a", "b", "c"}, "a, b and c"},
                                                 {{"a", "b", "c", "d"}, "a, b, c and d"}}) {
    EXPECT_EQ(JoinWithConjunction(c.items, ",", "and"), c.text);
  }
}

TEST(TextHelpersTest, WideSplitTrimsTheSameWhiteSpace) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> pieces;
  };
  // The trailing comma after the second GUID must not add an empty piece, and text of only
  // separators and blanks gives none. The last row checks that characters outside ASCII pass
  // through whole.
  for (const Case& c : std::vector<Case>{
           {L"{e8132975-6f93-4464-a53e-1050253ae220}; {2707761b-2324-473d-88eb-eb007a359533},",
            {L"{e8132975-6f93-4464-a53e-1050253ae220}", L"{2707761b-2324-473d-88eb-eb007a359533}"}},
           {L"", {}},
           {L" ;, ; ,", {}},
           {L"\t\v\fa b\r\n,c", {L"a b", L"c"}},
           {L"\u00e9t\u00e9 ; \U0001F600", {L"\u00e9t\u00e9", L"\U0001F600"}},
       }) {
    EXPECT_EQ(SplitAndTrimWide(c.text, L";,"), c.pieces) << c.text;
  }
}

TEST(TextHelpersTest, BarsAndBackslashes) {
  // Adjacent and trailing bars each become their own line feed; none are merged or dropped.
  const std::pair<const wchar_t*, const wchar_t*> bars[] = {
      {L"", L""}, {L"no bars here", L"no bars here"}, {L"a|b||c|", L"a\nb\n\nc\n"}};
  for (auto [in, out] : bars) EXPECT_EQ(ReplaceBarsWithLineFeeds(in), out) << in;
  // The append is unconditional: "C:\" gains a second backslash and an empty path becomes a single
  // one.
  const std::pair<const wchar_t*, const wchar_t*> paths[] = {
      {L"", L"\\"}, {L"C:", L"C:\\"}, {L"C:\\", L"C:\\\\"}, {L"\\\\?\\Volume{1}", L"\\\\?\\Volume{1}\\"}};
  for (auto [in, out] : paths) EXPECT_EQ(AppendBackslash(in), out) << in;
}

TEST(TextHelpersTest, VersionKeepsThreePartsOnlyFromFour) {
  struct Case {
    const wchar_t* version;
    const wchar_t* trimmed;
  };
  // Only the number of dots counts, not what stands between them: "..." has three, so it loses the
  // last and becomes "..", while the four dots of "1.2.3.4.5" leave it whole.
  for (const Case& c : std::vector<Case>{{L"1.2.3", L"1.2.3"},
                                         {L"1.2.3.4", L"1.2.3"},
                                         {L"1.2.3.4.5", L"1.2.3.4.5"},
                                         {L"2.44.2034.0", L"2.44.2034"},
                                         {L"...", L".."},
                                         {L"", L""}}) {
    EXPECT_EQ(TrimVersionToThreeParts(c.version), c.trimmed);
  }
}

// Lines as the logger writes them.
std::string Line(const char* level, const std::string& message) {
  // Right-aligns the level in eight columns: INFO gets four blanks in front, VERBOSE one. A level
  // must not exceed eight characters, because the subtraction is unsigned and would wrap to a huge
  // count.
  std::string padded = std::string(8 - std::string(level).size(), ' ') + level;
  return "2024-03-05 10:11:12.345 [T:00001a2f] " + padded + ": " + message + "\r\n";
}

TEST(FindServerInLogTextTest, TakesTheLastLoggedMarkerOfEitherKind) {
  std::string log = Line("INFO", "    SERVER: first.example ") +
                    Line("VERBOSE", "Zuvuzi Zevarud address: second.example in cloud mode.") +
                    Line("INFO", "    SERVER: third.example ") + Line("INFO", "Connected.");
  EXPECT_EQ(FindServerInLogText(log), "third.example");
  log += Line("VERBOSE", "Zuvuzi Zevarud address: fourth.example in cloud mode.");
  // The address line now comes after the last SERVER line, so position decides and not the kind of
  // marker. The checks below append to a copy, leaving this log ending in fourth.example.
  EXPECT_EQ(FindServerInLogText(log), "fourth.example");

  // A last marker with an empty value, or one without its terminator, is passed over.
  EXPECT_EQ(FindServerInLogText(log + Line("INFO", "    SERVER:  ")), "fourth.example");
  EXPECT_EQ(FindServerInLogText(log + Line("VERBOSE", "Zuvuzi Zevarud address:  in cloud mode.")),
            "fourth.example");
  // A local-mode address lacks the cloud-mode ending, so the search must fall back to the earlier
  // marker.
  EXPECT_EQ(FindServerInLogText(log + Line("VERBOSE", "Zuvuzi Zevarud address: local.example in local mode.")),
            "fourth.example");
  // A local-mode line followed by an empty cloud-mode one: the later line's terminator does not close it.
  EXPECT_EQ(FindServerInLogText(Line("INFO", "    SERVER: base.example ") +
                                Line("VERBOSE", "Zuvuzi Zevarud address: local.example in local mode.") +
                                Line("VERBOSE", "Zuvuzi Zevarud address:  in cloud mode.")),
            "base.example");
  // The last line of a log that ends without a line end still counts.
  EXPECT_EQ(FindServerInLogText(log + "2024-03-05 10:11:12.345 [T:00001a2f]     INFO:     SERVER: tail.example\n"),
            "tail.example");

  EXPECT_EQ(FindServerInLogText(""), "");
  EXPECT_EQ(FindServerInLogText(Line("INFO", "Nothing here")), "");
}

TEST(FindServerInLogTextTest, MarkersPlantedByOutsideTextAreNotTaken) {
  std::string log = Line("INFO", "    SERVER: genuine.example ");
  // Escaped outside text: the marker sits inside an echoed header line.
  std::string escaped = Line("VERBOSE", "HTTPRequestor: header: key=X value=a\\n     SERVER: evil.example");
  // An older log written before escaping: the header's bare LF starts a line without the prefix.
  std::string bare = Line("VERBOSE", "HTTPRequestor: header: key=X value=a\n     SERVER: evil.example");
  std::string bareAddress =
      Line("VERBOSE", "HTTPRequestor: header: key=Y value=\nVERBOSE: Zuvuzi Zevarud address: evil.example in cloud mode.");
  // A prefix of another level, or one that only looks like a prefix.
  std::string wrongLevel = Line("ERROR", "    SERVER: evil.example ");
  // The layout matches a logged line except for the thread id, whose letters are not hexadecimal
  // digits.
  std::string forged = "2024-03-05 10:11:12.345 [T:zzzzzzzz]     INFO:     SERVER: evil.example\r\n";
  // Each planted text is tried alone and after the genuine line. Since the last accepted marker
  // wins, accepting a planted one would change the result.
  for (const std::string& planted : {escaped, bare, bareAddress, wrongLevel, forged}) {
    EXPECT_EQ(FindServerInLogText(log + planted), "genuine.example") << planted;
  }
}

}  // namespace
