// The ignore lists read from their files into the patterns change detection matches file names
// against, with the shadow-storage pattern appended.
#include "agent/cycle/ignore_lists.h"

#include <gtest/gtest.h>

#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

class IgnoreListsTest : public ::testing::Test {
 protected:
  void TearDown() override { CConfigFile::ReleaseAll(); }

  // Releasing the instances first makes every call read the text just written; otherwise a later
  // case in the same test could see an earlier case's settings.
  IgnorePatterns Load(const std::string& text) {
    CConfigFile::ReleaseAll();
    testbed::WriteAll(log_.folder() / "custom_ignore.cfg", "[Config]\n" + text);
    IgnorePatterns patterns{*IgnorePattern::Compile("stale", false, nullptr)};  // replaced, not added to
    LoadIgnoreRegexes(patterns, "customignoreFiles", "custom_ignore.cfg");
    return patterns;
  }
  static std::vector<std::string> Texts(const IgnorePatterns& patterns) {
    std::vector<std::string> texts;
    for (const IgnorePattern& p : patterns) texts.push_back(p.text());
    return texts;
  }

  testbed::LogCapture log_;
};

TEST_F(IgnoreListsTest, PiecesBetweenSemicolonsThenTheShadowStoragePattern) {
  const struct {
    const char* file;
    std::vector<std::string> patterns;
    // Counts the pieces read plus the appended pattern, whether or not they compile: "a.*;([;b"
    // has three pieces, so 4, although only three patterns result.
    int counted;
  } cases[] = {
      {"", {kShadowStoragePattern}, 1},  // no "files" key
      {"files=\n", {kShadowStoragePattern}, 1},
      {"files= .*\\.tmp ;;~\\$.*;\n", {".*\\.tmp", "~\\$.*", kShadowStoragePattern}, 3},
      {"files=;  ; ;\n", {kShadowStoragePattern}, 1},
      {"files=a.*;([;b\n", {"a.*", "b", kShadowStoragePattern}, 4},  // the bad one counted, not used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string countLine = "Files to ignore count: " + std::to_string(c.counted) + " \r\nIgnore patterns: ";
    // The log grows over all the cases, so the counts are compared with those before the load.
    // Together the two checks demand one new count line, carrying the expected number.
    const std::size_t before = log_.Count("Files to ignore count: "), beforeCount = log_.Count(countLine);
    EXPECT_EQ(Texts(Load(c.file)), c.patterns);
    EXPECT_EQ(log_.Count("Files to ignore count: "), before + 1);
    EXPECT_EQ(log_.Count(countLine), beforeCount + 1);
  }
  EXPECT_EQ(log_.Count("Analysing custom_ignore.cfg \r\n"), 5u);
  EXPECT_EQ(log_.Count("    WARN: Bad regex expression: ([. Backup will proceed without ignoring files matches this "
                       "expression \r\n"),
            1u);
  // The listing shows the texts as read, so the piece that did not compile still appears in it.
  EXPECT_EQ(log_.Count("Ignore patterns: a.* ([ b ^.*\\{3808876b-c176-4e48-b7ae-04046e6cc752\\}$ \r\n"), 1u);
}

TEST_F(IgnoreListsTest, APatternMustMatchTheWholeNameWithItsCase) {
  // After C++ unescaping the file holds single backslashes, so each dot before an extension is
  // literal.
  const IgnorePatterns patterns = Load("files=.*\\.tmp;Thumbs\\.db\n");
  const struct {
    const char16_t* name;
    const char* match;  // the pattern's text, or null
  } cases[] = {
      {u"report.tmp", ".*\\.tmp"},
      {u"report.tmp.docx", nullptr},  // the pattern matches only a part of the name
      {u"REPORT.TMP", nullptr},
      {u"Thumbs.db", "Thumbs\\.db"},
      {u"thumbs.db", nullptr},
      {u"old Thumbs.db", nullptr},
      {u"x{3808876b-c176-4e48-b7ae-04046e6cc752}", kShadowStoragePattern},
      {u"x{3808876B-C176-4E48-B7AE-04046E6CC752}", nullptr},
      {u"{3808876b-c176-4e48-b7ae-04046e6cc752}.bak", nullptr},
  };
  for (const auto& c : cases) {
    const IgnorePattern* found = FindIgnoreMatch(patterns, c.name);
    if (c.match == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is when `found` is
      // not null, so a passing case never dereferences null.
      EXPECT_EQ(found, nullptr) << found->text();
    } else {
      // A fatal assertion is needed here because the next line dereferences `found`.
      ASSERT_NE(found, nullptr) << c.match;
      EXPECT_EQ(found->text(), c.match);
    }
  }
}

TEST_F(IgnoreListsTest, TheCompilerReturnsEveryTextItRead) {
  // The leftover entry must vanish, showing that the output list is replaced. Blanks around a
  // piece are trimmed and the empty last piece is dropped, while "((" stays in the texts though it
  // yields no pattern.
  std::vector<std::string> texts{"left over"};
  const IgnorePatterns patterns = CompileIgnorePatterns(" a ; (( ;", texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "((", kShadowStoragePattern}));
  EXPECT_EQ(Texts(patterns), (std::vector<std::string>{"a", kShadowStoragePattern}));
  EXPECT_EQ(log_.Count("Bad regex expression: ((."), 1u);
  EXPECT_EQ(log_.Count("Analysing"), 0u);  // the lines of the backup's loader only
  EXPECT_EQ(log_.Count("Files to ignore count"), 0u);
}

}  // namespace
