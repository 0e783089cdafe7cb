/*
 * Pins down the shared constants and the two functions built on them by comparing results with
 * literal texts. A changed option, policy name, template path or time format therefore fails here
 * before it reaches the code that uses it.
 */
#include "agent/constants/agent_constants.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(AgentConstantsTest, WriterHealthRule) {
  struct Case {
    const wchar_t* lastError;
    const wchar_t* state;
    bool healthy;
  };
  // The error must match in full, so even a trailing space makes the writer unhealthy, while a
  // waiting state may have text before and after the marker.
  const Case cases[] = {
      {L"0x00000000", L"VSS_WS_STABLE", true},
      {L"0x00000000", L"[1] VSS_WS_WAITING_FOR_FREEZE", true},
      {L"0x00000000", L"VSS_WS_WAITING_FOR_BACKUP_COMPLETE", true},
      {L"0x800423f4", L"VSS_WS_STABLE", false},
      {L"0x00000000", L"VSS_WS_FAILED_AT_FREEZE", false},
      {L"0x00000000", L"[1] VSS_WS_STABLE", false},  // "stable" must be the whole state
      {L"0x00000000", L"vss_ws_stable", false},
      {L"0x00000000 ", L"VSS_WS_STABLE", false},
      {L"", L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWriterHealthy(c.lastError, c.state), c.healthy) << c.lastError << " " << c.state;
}

TEST(AgentConstantsTest, WriterListingOptions) {
  EXPECT_EQ(WriterListingOptions(false, 3), L" -tf -wm3");
  EXPECT_EQ(WriterListingOptions(true, 3), L" -tf -iwgf -wm3");
  EXPECT_EQ(WriterListingOptions(false, 2), L" -tf -wm2");
  // Format 1 shows that a reader format other than 3 falls back to " -wm2".
  EXPECT_EQ(WriterListingOptions(true, 1), L" -tf -iwgf -wm2");
  EXPECT_EQ(SnapshotToolStrings.xmlExtension, L".xml");
  EXPECT_EQ(SnapshotToolStrings.textExtension, L".txt");
}

TEST(AgentConstantsTest, NamesOfPoliciesAndKorrFiles) {
  EXPECT_EQ(ErrorPolicyNames.defaultPolicy, ErrorPolicyNames.continueWithError);
  EXPECT_EQ(ErrorPolicyNames.failBackup, "fail_backup");
  EXPECT_EQ(ErrorPolicyNames.continueWithWarning, "continue_with_warning");
  EXPECT_EQ(ErrorPolicyNames.continueAndIgnore, "continue_and_ignore");
  // Each template is its folder followed by the name of the file written from it plus ".in".
  const std::pair<std::wstring_view, std::wstring_view> templates[] = {
      {KorrTemplateNames.korrTemplate, KorrTemplateNames.korrOutput},
      {KorrTemplateNames.changesTemplate, KorrTemplateNames.changesOutput},
      {KorrTemplateNames.zerosTemplate, KorrTemplateNames.zerosOutput}};
  // For example, "korr_configs_src/" + "korr.json" + ".in" gives the first template's path.
  for (auto [in, out] : templates)
    EXPECT_EQ(in, std::wstring(KorrTemplateNames.folder) + std::wstring(out) + L".in");
  EXPECT_EQ(KorrTemplateNames.folder, L"korr_configs_src/");
}

TEST(AgentConstantsTest, LocalTimeFormatHasTwoDigitFields) {
  std::tm time{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and prints as "03".
  time.tm_year = 2024 - 1900;
  time.tm_mon = 2;
  time.tm_mday = 5;
  time.tm_hour = 7;
  time.tm_min = 8;
  time.tm_sec = 9;
  char text[32];
  // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified, so
  // the test must stop before reading it. The 19 characters and the terminator fit in 32.
  ASSERT_GT(std::strftime(text, sizeof text, kLocalTimeFormat, &time), 0u);
  EXPECT_STREQ(text, "2024-03-05 07:08:09");
}

}  // namespace
