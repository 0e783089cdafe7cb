/*
 * Checks how LogTranslator turns a raw failure text into the short message, the wide message and
 * the notification of a TranslatedMessage. The tests send texts through Translate, which goes
 * through an ordered rule list and takes the first match, and also call AppendErrorDetail directly
 * on results they build themselves. A text that no rule fits and a text whose translation fails
 * both come back unchanged at level 0; the captured log tells the two apart. Translation must
 * leave the shared list from LogTranslationRules() as it was, which one test checks by translating
 * twice.
 */
#include "agent/cycle/log_translator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "common/logging/etw_tables.h"
#include "common/text/text_convert.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/messages/system_error.h"

namespace {

// A failed block read as the completion-port worker reports it: three lines, the last one ending with
// the system's message text and its CR LF.
std::string CompletionFailure(std::uint64_t block, const std::string& volume, std::uint32_t code) {
  // The code appears as a number and also picks the system text: CompletionFailure(7, kShadow, 5)
  // ends in "Error code 5, Error message Access is denied." and the line end.
  return "Get queued completion failed:\r\nFailed reading data block " + std::to_string(block) + " from volume " +
         volume + "\r\nError code " + std::to_string(code) + ", Error message " +
         WideToUtf8(winsim::SystemMessageText(code));
}

const std::string kShadow = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
const std::string kReadFailed = "Failed Backup - Error reading data from disk during backup";
const std::string kResume = "Failed Backup - Could not resume backup";

struct Case {
  const char* name;
  std::string raw;
  bool resuming;
  // 0 means untranslated: message must then equal raw, and eventId, title and text are not
  // compared.
  std::int32_t level;
  std::string message;  // also the wide message for a translation
  std::uint16_t eventId;
  std::string title;
  std::string text;
};

TEST(LogTranslatorTest, TranslationTable) {
  testbed::LogCapture log;
  const std::string full = "Failed Backup - Could not send data, server storage pool is full";
  const std::string fullText = "Failed Backup - Could not send data, server reports that the storage pool is full.";
  // The part in parentheses is the rule's own wording, so the case with code 21 must show it once,
  // with no detail appended after it.
  const std::string notReady =
      "Failed Backup - Error reading data from disk, one or more snapshots have been deleted during backup (Error code "
      "21, Error message The device is not ready)";
  const std::string snapshotDetails = "Snapshot creation of set 1 failed:\r\nC:\\agent\\snapshotDetails.txt doesn't exist";
  const std::string missing = "Snapshot creation failed. Not all required snapshots present in system.";
  const std::string notOpened = "Volume {1}: could not open snapshot : " + kShadow;
  const std::string accessDenied = CompletionFailure(5, kShadow, 5);
  // What remains of accessDenied's last line once its CR LF is trimmed; the full stop of the
  // system text stays.
  const std::string detail = " (Error code 5, Error message Access is denied.)";
  // Rules that apply only to a resumed backup come as pairs: the same text is translated when
  // resuming and stays at level 0 when not. The text of "the first rule wins" fits both the
  // storage rule and the read error rule, so that case fails if their order is swapped.
  const std::vector<Case> cases = {
      {"storage full, any case", "putMany failed: No Space Left On Device", false, 3, full, 507, full, fullText},
      {"storage full, resuming", "NO SPACE LEFT ON DEVICE", true, 3, full, 507, full, fullText},
      {"the first rule wins", "no space left on device\r\n" + accessDenied, false, 3, full, 507, full, fullText},
      {"integrity check", "Backup status check on appliance failed", false, 3,
       "Failed Backup - Backup Integrity Check on Server has Failed (data will be resent on next backup)", 508,
       "Failed Backup - Backup Integrity Check on Server has Failed",
       "Failed Backup - Backup Integrity Check on Server has Failed. Data will be sent gain on the next backup."},
      {"no snapshot details, resuming", snapshotDetails, true, 3,
       "Failed Backup - Could not resume backup (snapshotDetails.txt not found)", 504, kResume,
       "Failed Backup - Could not resume previously running backup. (snapshotDetails.txt not found)"},
      {"no snapshot details, not resuming", snapshotDetails, false, 0, snapshotDetails, 0, "", ""},
      {"previous snapshot missing, resuming", missing, true, 3,
       "Failed Backup - Could not resume backup (previous snapshot not found)", 505, kResume,
       "Failed Backup - Could not resume backup (One or more snapshots from the previous backup were not found)"},
      {"previous snapshot missing, not resuming", missing, false, 0, missing, 0, "", ""},
      {"snapshot not opened, resuming", notOpened, true, 3,
       "Failed Backup - Could not resume backup (could not open snapshot to continue backup)", 506, kResume,
       "Failed Backup - Could not resume backup (could not open one or more snapshots required to continue backup)"},
      {"snapshot not opened, not resuming", notOpened, false, 0, notOpened, 0, "", ""},
      {"device not ready: no detail", CompletionFailure(81920, kShadow, 21), false, 3, notReady, 502,
       "Failed Backup - Error reading data from disk", notReady},
      {"another read error: the detail", accessDenied, true, 3, kReadFailed + detail, 503, kReadFailed,
       kReadFailed + detail},
      {"read error without a code", "Get queued completion failed: the port was closed", false, 3, kReadFailed, 503,
       kReadFailed, kReadFailed},
      {"nothing matches", "Could not connect to 10.0.0.1", false, 0, "Could not connect to 10.0.0.1", 0, "", ""},
      {"an empty text", "", true, 0, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TranslatedMessage t = LogTranslator::Translate(c.resuming, c.raw);
    EXPECT_EQ(t.level, c.level);
    EXPECT_EQ(t.message, c.message);
    if (c.level == 0) {
      EXPECT_FALSE(t.wideMessage.has_value());
      EXPECT_FALSE(t.notification.has_value());
      continue;
    }
    EXPECT_EQ(t.wideMessage, Utf8ToWide(c.message));
    // Guards the dereferences below. A failed ASSERT returns from the test body, so the remaining
    // cases are not run either.
    ASSERT_TRUE(t.notification.has_value());
    EXPECT_EQ(t.notification->eventId, c.eventId);
    EXPECT_EQ(t.notification->title, Utf8ToWide(c.title));
    EXPECT_EQ(t.notification->text, Utf8ToWide(c.text));
  }
  // A failed translation also gives level 0 and the raw text, so without this count the level 0
  // rows could pass for the wrong reason.
  EXPECT_EQ(log.Count("Log message translation failed"), 0u);
}

// The detail is appended to a copy of the rule's translation. If the rule itself were extended,
// the second message would carry "(Error code 5, ...)" twice and the last rule's message would no
// longer equal kReadFailed.
TEST(LogTranslatorTest, TheRulesStayAsTheyAre) {
  const std::string raw = CompletionFailure(7, kShadow, 5);
  const TranslatedMessage first = LogTranslator::Translate(false, raw);
  const TranslatedMessage second = LogTranslator::Translate(false, raw);
  EXPECT_EQ(first.message, kReadFailed + " (Error code 5, Error message Access is denied.)");
  EXPECT_EQ(second.message, first.message);
  EXPECT_EQ(second.notification->text, first.notification->text);
  EXPECT_EQ(LogTranslationRules().at(6).translation.message, kReadFailed);
  ASSERT_EQ(LogTranslationRules().size(), 7u);
  for (const TranslationRule& rule : LogTranslationRules()) {
    // A rule whose pattern did not compile would simply never match, so the status is checked for
    // each rule.
    EXPECT_EQ(rule.pattern.status(), 0);
    // Raised as the provider's error events, which the event table must declare.
    ASSERT_TRUE(rule.translation.notification.has_value());
    EXPECT_NE(std::find(std::begin(etw_tables::kErrorIds), std::end(etw_tables::kErrorIds),
                        rule.translation.notification->eventId),
              std::end(etw_tables::kErrorIds));
    EXPECT_EQ(rule.translation.level, kTranslationError);
    EXPECT_NE(rule.scope, TranslationScope::WhenNotResuming);
  }
}

// The detail runs from the last "Error code" that a ", Error message" follows, trimmed.
TEST(LogTranslatorTest, ErrorDetailIsTheLastCodeAndMessage) {
  TranslatedMessage t;
  t.message = "m";
  t.wideMessage = L"m";
  t.notification = TranslatedNotification{503, L"title", L"text"};
  // Two pairs are present and the second is taken, without the CR LF, tab and space behind it. The
  // detail goes to the message, the wide message and the notification text; the title stays as it
  // is.
  EXPECT_TRUE(LogTranslator::AppendErrorDetail(
      t, "Error code 1, Error message first\r\nError code 2, Error message second\r\n\t "));
  EXPECT_EQ(t.message, "m (Error code 2, Error message second)");
  EXPECT_EQ(t.wideMessage, L"m (Error code 2, Error message second)");
  EXPECT_EQ(t.notification->text, L"text (Error code 2, Error message second)");
  EXPECT_EQ(t.notification->title, L"title");

  // With no wide message or notification set, only the plain message grows and the absent parts
  // stay absent.
  TranslatedMessage bare;
  bare.message = "m";
  EXPECT_FALSE(LogTranslator::AppendErrorDetail(bare, "Error code 2 without its message"));
  // The detail search is case-sensitive, although the rules match "NO SPACE LEFT ON DEVICE" in any
  // case.
  EXPECT_FALSE(LogTranslator::AppendErrorDetail(bare, "error code 2, error message lower case"));
  EXPECT_EQ(bare.message, "m");
  EXPECT_TRUE(LogTranslator::AppendErrorDetail(bare, "Error code 3, Error message x"));
  EXPECT_EQ(bare.message, "m (Error code 3, Error message x)");
  EXPECT_FALSE(bare.wideMessage.has_value());
}

TEST(LogTranslatorTest, AnErrorGivesTheUntranslatedTextAndALine) {
  testbed::LogCapture log;
  // The first line fits the read error rule, but the detail holds the bytes ff fe, which cannot
  // start a UTF-8 sequence, so converting it to wide text fails.
  const std::string raw = "Get queued completion failed:\r\nError code 5, Error message \xff\xfe\r\n";
  const TranslatedMessage t = LogTranslator::Translate(false, raw);
  EXPECT_EQ(t.level, 0);
  EXPECT_EQ(t.message, raw);
  EXPECT_FALSE(t.wideMessage.has_value());
  EXPECT_FALSE(t.notification.has_value());
  // The line breaks of the raw text are logged as the visible characters \r\n, which keeps the
  // entry on one line; the real CR LF comes only after the error text.
  EXPECT_EQ(log.Count("ERROR: Log message translation failed. Message: Get queued completion failed:\\r\\nError code 5"),
            1u);
  EXPECT_EQ(log.Count(". Error: invalid UTF-8 lead byte\r\n"), 1u);
}

// A pattern that does not compile never matches and raises nothing; the next rule is tried.
TEST(LogTranslatorTest, AFaultyPatternNeverMatches) {
  testbed::LogCapture log;
  std::vector<TranslationRule> rules(2);
  // no_except makes the constructor record the bad pattern in status() instead of throwing.
  rules[0].pattern = boost::regex("(unclosed", boost::regex::perl | boost::regex::no_except);
  rules[0].translation.level = kTranslationWarning;
  // icase is needed for this rule to fit the upper-case input. Its level differs from the first
  // rule's, so the result shows which rule was used.
  rules[1].pattern = boost::regex("unclosed", boost::regex::perl | boost::regex::icase | boost::regex::no_except);
  rules[1].translation.level = kTranslationInfo;
  rules[1].translation.message = "second";
  // Without a pattern that is really broken the rest of the test would prove nothing.
  ASSERT_NE(rules[0].pattern.status(), 0);
  const TranslatedMessage t = LogTranslator::Translate(false, "(UNCLOSED", rules);
  EXPECT_EQ(t.level, kTranslationInfo);
  EXPECT_EQ(t.message, "second");
  EXPECT_EQ(log.Count("Log message translation failed"), 0u);
}

}  // namespace
