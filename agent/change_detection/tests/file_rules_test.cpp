/*
 * Pins down the name rules change detection decides by: registry and system names, and ignore
 * patterns. The name rules are tested with tables of a name and its expected answers. Patterns are
 * compiled into an ordered list and FindIgnoreMatch returns a pointer to the first that matches,
 * so the order in a list is part of what is tested.
 */
#include "agent/change_detection/file_rules.h"

#include <gtest/gtest.h>

#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"

namespace {

// A pattern that does not compile is reported and left out, which shifts the index of those after
// it.
IgnorePatterns Compile(std::initializer_list<const char*> texts, bool ignoreCase) {
  IgnorePatterns out;
  for (const char* t : texts) {
    std::string error;
    std::optional<IgnorePattern> p = IgnorePattern::Compile(t, ignoreCase, &error);
    EXPECT_TRUE(p.has_value()) << t << ": " << error;
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

TEST(FileRulesTest, RegistryAndSystemNames) {
  struct Case {
    std::u16string name;
    bool ntuser;
    bool transactionLog;
    bool registry;
  };
  // The .blf ending alone is not enough: a.TM.blf is a transaction log, while x.blf and TM.blf are
  // not. UsrClass.dat.LOG1 passes the registry test without being of either other kind.
  const Case cases[] = {
      {u"NTUSER.DAT", true, false, true},     {u"ntuser.dat", true, false, true},
      {u"NTUSER.DAT.LOG1", true, false, true}, {u"NTUSER.DAT.LOG2", true, false, true},
      {u"ntuser.dat.log", true, false, true},  {u"NTUSER.DATX", false, false, false},
      {u"NTUSER.DA", false, false, false},     {u"UsrClass.dat.LOG1", false, false, true},
      {u"a.TM.blf", false, true, true},        {u"x.TxR.blf", false, true, true},
      {u"x.txr.BLF", false, true, true},       {u"x.regtrans-ms", false, true, true},
      {u"x.blf", false, false, false},         {u"TM.blf", false, false, false},
      {u"", false, false, false},
  };
  for (const Case& c : cases) {
    // Narrowed for the failure message only; the checks use the UTF-16 name.
    const std::string shown(c.name.begin(), c.name.end());
    EXPECT_EQ(IsRegistryHiveName(c.name, u"NTUSER.DAT"), c.ntuser) << shown;
    EXPECT_EQ(IsRegistryTransactionLog(c.name), c.transactionLog) << shown;
    EXPECT_EQ(PassesRegistryTest(c.name), c.registry) << shown;
  }

  struct SystemCase {
    std::u16string name;
    std::uint64_t record;
    std::uint32_t attributes;
    bool system;
  };
  // $foo passes at record 31 without attributes, but at record 40 it depends on the 0x20 bit. $x
  // and $.x fail even at record 5 with that bit set.
  const SystemCase system[] = {
      {u"$foo", 40, 0x20, true}, {u"$foo", 40, 0, false}, {u"$foo", 31, 0, true}, {u"$.x", 5, 0x20, false},
      {u"$$x", 5, 0x20, false},  {u"$x", 5, 0x20, false}, {u"x$y", 5, 0x20, false}, {u"$Extend", 11, 0, true},
  };
  for (const SystemCase& c : system)
    EXPECT_EQ(IsSystemFileName(c.name, c.record, c.attributes), c.system)
        << std::string(c.name.begin(), c.name.end()) << " " << c.record;
}

TEST(FileRulesTest, PatternsMatchWholeNamesByCodePointFirstMatchWins) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  // a.tmp fits both the first and the last pattern and has to give index 0; a.tap fits only the
  // last and gives 3.
  const IgnorePatterns icase = Compile({R"(.*\.tmp)", R"(~\$.*)", R"(pagefile\.sys)", R"(.*\.t.p)"}, true);
  const IgnorePatterns exact = Compile({R"(.*\.tmp)"}, false);
  struct Case {
    std::u16string name;
    int icaseIndex;  // -1: no match
    bool exactMatch;
  };
  const Case cases[] = {
      {u"a.tmp", 0, true},
      {u"A.TMP", 0, false},
      {u"a.tmp.txt", -1, false},            // the whole name must match
      {u"~$report.docx", 1, false},
      {u"PAGEFILE.SYS", 2, false},
      {u"a.tap", 3, false},
      {u"report\u022Etmp", -1, false},      // U+022E is not '.', though its low byte is
      {u"\u00C9T\u00C9.TMP", 0, false},      // non-ASCII names match by their characters
      {u"\u00E9t\u00E9.tmp", 0, true},
      {std::u16string(u"x") + char16_t(0xD800) + u".tmp", 0, true},  // an unpaired surrogate as U+FFFD
      {u"", -1, false},
  };
  for (const Case& c : cases) {
    const IgnorePattern* hit = FindIgnoreMatch(icase, c.name);
    // The hit points into icase's own storage, so the subtraction gives its position.
    const int index = hit == nullptr ? -1 : static_cast<int>(hit - icase.data());
    EXPECT_EQ(index, c.icaseIndex) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(FindIgnoreMatch(exact, c.name) != nullptr, c.exactMatch) << std::string(c.name.begin(), c.name.end());
  }
  // Case folding beyond ASCII.
  const IgnorePatterns folded = Compile({"\xC3\xA9t\xC3\xA9\\..*"}, true);  // "été\..*"
  EXPECT_NE(FindIgnoreMatch(folded, u"\u00C9T\u00C9.doc"), nullptr);
  EXPECT_EQ(FindIgnoreMatch(IgnorePatterns{}, u"a.tmp"), nullptr);
}

TEST(FileRulesTest, BadPatternsAndMatchingErrors) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  std::string error;
  EXPECT_FALSE(IgnorePattern::Compile("(unclosed", true, &error).has_value());
  EXPECT_FALSE(error.empty());

  // Catastrophic backtracking reaches the engine's complexity limit: no match, one warning, no throw.
  const IgnorePatterns patterns = Compile({"(a*)*(b*)*(c*)*(d*)*e", R"(.*\.tmp)"}, true);
  // 2000 letters a and no e leave the first pattern without a match but with a huge number of ways
  // to try. The second pattern then still has to be reached.
  const std::u16string name = std::u16string(2000, u'a') + u".tmp";
  for (int i = 0; i < 3; ++i) {
    const IgnorePattern* hit = nullptr;
    EXPECT_NO_THROW(hit = FindIgnoreMatch(patterns, name));
    EXPECT_EQ(hit, &patterns[1]);
  }
  const std::string text = log.Text();
  const std::string warning = "Ignore rule (a*)*(b*)*(c*)*(d*)*e could not be matched";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  // Searching again one character past the first hit proves that three calls logged a single
  // warning.
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

}  // namespace
