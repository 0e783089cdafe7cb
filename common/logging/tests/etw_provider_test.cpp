/*
 * Checks what the logger sends to event tracing by reading back the provider's event log, in which
 * each line is a JSON object. The usual path is to enable the provider, log through CLogManager,
 * then compare the parsed events with the expected ids, levels and strings. The fixture points the
 * process-wide manager at a temporary machine root and reselects its channel for each test. The
 * tests of the id mappings, the legacy interface and the generated manifest do without that
 * fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/logging/etw_provider.h"
#include "common/logging/etw_tables.h"
#include "common/logging/log_manager.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/etw/etw.h"
#include "winsim/module/module.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Parsed once and kept for the process. The result is dereferenced without a test, so the GUID
// text in the tables must parse.
const winsim::etw::Guid& Provider() {
  static const winsim::etw::Guid g = *winsim::etw::ParseGuid(etw_tables::kProviderGuid);
  return g;
}

// A log file that doesn't exist gives an empty list, since getline fails at once on a stream that
// did not open; the tests rely on this to show that no event was sent. A line that is not valid
// JSON makes the parser throw, which fails the test.
std::vector<json> Recorded() {
  std::vector<json> out;
  std::ifstream in(winsim::etw::EventLogPath(Provider()));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(EtwRoutingTest, LogLinesAndNotificationIdsMapToTheirEvents) {
  // Ids go up by three per channel: channel 1 starts at 0, channel 2 at 3 and channel 3 at 6, plus
  // 0 for information, 1 for a warning and 2 for an error. So a warning on channel 3 is 6 + 1 = 7.
  // Critical shares the id of an error, and an empty id means that the line has no event.
  const struct {
    int channel, level;
    std::optional<unsigned> id;
  } lines[] = {{1, kLogInfo, 0},       {1, kLogWarning, 1},    {1, kLogError, 2},     {1, kLogCritical, 2},
               {2, kLogInfo, 3},       {2, kLogCritical, 5},   {3, kLogWarning, 7},   {3, kLogError, 8},
               {1, kLogVerbose, {}},   {4, kLogInfo, {}},      {5, kLogError, {}},    {1, 5, {}}};
  for (const auto& c : lines) EXPECT_EQ(EtwLogEventId(c.channel, c.level), c.id) << c.channel << "/" << c.level;
  // Level 4 is information, 3 a warning and 2 an error. An id with an empty level gets no event,
  // which the fixture's first test shows with 105.
  const std::pair<unsigned, std::optional<unsigned char>> ids[] = {
      {100, 4}, {117, 4}, {109, 4}, {309, 3}, {522, 3}, {316, 3}, {317, 2}, {501, 2}, {525, 2}, {517, 2},
      {105, {}}, {0, {}}, {318, {}}, {600, {}}};
  for (const auto& [id, level] : ids) EXPECT_EQ(EtwNotificationLevel(id), level) << id;
}

class EtwProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::SetExecutableFolderForTesting(root_.path().string());
    // Going through channel 0 drops the logger in use, so the agent's logger is a fresh one made
    // under this test's machine root.
    CLogManager::GetInstance().SelectChannel(0);
    CLogManager::GetInstance().SelectChannel(kChannelAgent);
  }
  void TearDown() override {
    // The logger has to go while root_ still exists; members are destroyed only after TearDown.
    CLogManager::GetInstance().SelectChannel(0);
    winsim::SetExecutableFolderForTesting("");
  }
  static CLogManager& log() { return CLogManager::GetInstance(); }
  testbed::TempMachineRoot root_;
};

TEST_F(EtwProviderTest, EventsCarryTheirDescriptorAndNulTerminatedStrings) {
  winsim::etw::EnableProvider(Provider(), 0, 0, 0);
  log().LogInfo(kLogToEtw, L"hello %d\r\n", 1);
  log().LogWarning(kLogToFile, L"file only\r\n");  // flag 1: no event
  log().GetLogger().Write(kLogToEtw, kChannelAgent, kLogCritical, L"critical");
  log().LogEvent(317, L"Damaged GPT primary partition table detected\r\n", L"disk %d\r\n", 0);
  log().LogEvent(105, L"unknown", L"nothing\r\n");
  log().LogEvent(101, nullptr, L"paused\r\n");
  // Six calls leave four events: the file-only line and id 105 are missing.
  std::vector<json> events = Recorded();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["api"], "modern");
  EXPECT_EQ(events[0]["id"], 0);
  EXPECT_EQ(events[0]["channel"], 16);
  EXPECT_EQ(events[0]["level"], 4);
  EXPECT_EQ(events[0]["task"], 1);
  // Only bit 63 is set, the bit that the next test filters on as the agent's keyword.
  EXPECT_EQ(events[0]["keyword"], "0x8000000000000000");
  EXPECT_EQ(events[0]["strings"], json::array({"hello 1\r\n"}));
  EXPECT_EQ(events[0]["sizes"], json::array({20}));  // (9 + 1) x 2
  EXPECT_EQ(events[1]["id"], 2);
  EXPECT_EQ(events[1]["level"], 2);
  EXPECT_EQ(events[2]["id"], 317);
  EXPECT_EQ(events[2]["level"], 2);
  EXPECT_EQ(events[2]["strings"], json::array({"Damaged GPT primary partition table detected\r\n", "disk 0\r\n"}));
  EXPECT_EQ(events[3]["id"], 101);
  // A null title still takes the first string's place, as the text NULL, so the message stays the
  // second string.
  EXPECT_EQ(events[3]["strings"][0], "NULL");
}

TEST_F(EtwProviderTest, TheSessionsLevelAndKeywordsDecideWhatIsWritten) {
  const std::uint64_t agent = 1ull << 63, updater = 1ull << 62;
  const struct {
    std::uint8_t level;
    std::uint64_t any, all;
    bool info, warning;
  } cases[] = {
      {0, 0, 0, true, true},          // level 0: every level
      {3, 0, 0, false, true},         // warnings and worse
      {4, agent, 0, true, true},      // match-any hits the Agent bit
      {4, updater, 0, false, false},  // match-any misses
      {0, 0, updater, false, false},  // match-all wants a bit the event lacks
      {0, 0, agent, true, true},
  };
  for (const auto& c : cases) {
    // Each case starts without a log file, so the events counted below are its own.
    fs::remove(winsim::etw::EventLogPath(Provider()));
    winsim::etw::EnableProvider(Provider(), c.level, c.any, c.all);
    log().LogInfo(kLogToEtw, L"info\r\n");
    log().LogWarning(kLogToEtw, L"warning\r\n");
    std::vector<json> events = Recorded();
    // Steps through the expected events in order. At the end it equals their number, so the size
    // check also catches an event that should have been filtered out.
    std::size_t i = 0;
    if (c.info) {
      ASSERT_LT(i, events.size());
      EXPECT_EQ(events[i++]["id"], 0);
    }
    if (c.warning) {
      ASSERT_LT(i, events.size());
      EXPECT_EQ(events[i++]["id"], 1);
    }
    EXPECT_EQ(events.size(), i) << int(c.level) << " " << c.any << " " << c.all;
  }
  winsim::etw::DisableProvider(Provider());
  // The last case's events are deleted first, so anything found afterwards was written with the
  // provider disabled.
  fs::remove(winsim::etw::EventLogPath(Provider()));
  log().LogError(kLogToEtw, L"nobody listens\r\n");
  EXPECT_TRUE(Recorded().empty());
}

TEST_F(EtwProviderTest, AnotherChannelsLoggerGoingAwayKeepsTheAgentsEvents) {
  winsim::etw::EnableProvider(Provider(), 0, 0, 0);
  {
    // This second logger registers as well and is destroyed at the end of the block, before the
    // agent's logger sends its event. Its going must not take the registration away from the
    // agent's logger.
    CNewLogger verification(kChannelLocalCacheVerification);
    EXPECT_TRUE(verification.etwRegistered());
  }
  log().LogEvent(101, L"Backup has been paused by the Appliance\r\n", L"paused\r\n");
  std::vector<json> events = Recorded();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], 101);
}

TEST_F(EtwProviderTest, RawTextIsCollectedIntoOneInformationEvent) {
  winsim::etw::EnableProvider(Provider(), 0, 0, 0);
  log().SelectChannel(kChannelManagement);  // pending text goes out as the agent's event 0 whatever the channel
  CNewLogger& logger = log().GetLogger();
  log().LogRaw(kLogToEtw, L"dropped\r\n");
  // Discards what is pending without sending it, so "dropped" must not appear in front of "one
  // two" below.
  logger.ClearPendingText();
  log().LogRaw(kLogToEtw, L"one ");
  log().LogRaw(kLogToEtw, L"two\r\n");
  // Pending text is not an event yet, not even after a line end; it takes a flush or an overflow
  // to send it.
  EXPECT_TRUE(Recorded().empty());
  logger.FlushPendingText();
  log().LogRaw(kLogToEtw, L"%s", std::wstring(32699, L'a'));  // fills the buffer exactly
  log().LogRaw(kLogToEtw, L"b");                             // overflows: the full buffer goes first
  // The final "b" is still pending here, which is why there are two events and not three.
  std::vector<json> events = Recorded();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], 0);
  EXPECT_EQ(events[0]["channel"], 16);
  EXPECT_EQ(events[0]["strings"], json::array({"one two\r\n"}));
  EXPECT_EQ(events[1]["strings"][0].get<std::string>().size(), 32699u);
}

TEST_F(EtwProviderTest, ChannelFourAndTenSendNoEvents) {
  winsim::etw::EnableProvider(Provider(), 0, 0, 0);
  log().SelectChannel(kChannelAnalysis);
  log().LogEvent(101, L"t", L"x\r\n");
  log().SelectChannel(kChannelNone);
  log().LogEvent(101, L"t", L"x\r\n");
  EXPECT_FALSE(log().GetLogger().etwRegistered());
  EXPECT_TRUE(Recorded().empty());
}

// The interface choice is made once per process, at the first registration, so the legacy run gets a
// process of its own. That child runs this test again: it finds the parent's machine root and writes there.
TEST(EtwLegacyTest, OldSystemsUseTheLegacyInterface) {
  // In this style the child starts the test program anew and runs this test from its top, so every
  // line before EXPECT_EXIT is executed in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Stays empty in the child. A second root there would send the child's events to a folder that
  // the parent does not read.
  std::optional<testbed::TempMachineRoot> own;
  if (getenv("ETW_LEGACY_PARENT") == nullptr) {
    own.emplace();
    setenv("ETW_LEGACY_PARENT", "1", 1);
    // The temporary stream closes at the end of this statement, so the profile is complete on disk
    // before the child reads it.
    std::ofstream(own->path() / "machine_profile.json") << R"({"os_major_version": 5})";
    winsim::etw::EnableProvider(Provider(), 4, 0, 0);
  }
  CLogManager& log = CLogManager::GetInstance();
  EXPECT_EXIT(
      {
        log.SelectChannel(kChannelUpdater);
        log.LogWarning(kLogToEtw, L"updater warning\r\n");
        log.LogVerbose(kLogToEtw, L"never\r\n");
        log.LogEvent(101, nullptr, L"paused\r\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the parent gets here, as the child has exited. Of its three calls the verbose one leaves
  // no event.
  std::vector<json> events = Recorded();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["api"], "legacy");
  // The header grows by 16 for each string: one string gives 48 + 16 = 64, and the two strings of
  // the next event give 48 + 32 = 80.
  EXPECT_EQ(events[0]["header_size"], 48 + 16);
  EXPECT_EQ(events[0]["flags"], 0x00020000 | 0x00080000 | 0x00100000);
  EXPECT_EQ(events[0]["class_guid"], "{AE3103AC-DF16-41B2-AA50-909DC300A41D}");  // the updater task
  EXPECT_EQ(events[0]["class_level"], 3);
  EXPECT_EQ(events[0]["class_type"], 0);
  // The text has 15 characters, then come CR, LF and the terminating NUL, at two bytes each: 18 x
  // 2 = 36. In the same way NULL below takes (4 + 1) x 2 = 10.
  EXPECT_EQ(events[0]["sizes"], json::array({(15 + 2 + 1) * 2}));
  EXPECT_EQ(events[1]["header_size"], 48 + 32);
  EXPECT_EQ(events[1]["class_guid"], "{47E355C8-5932-4610-AF02-9A96B6656F17}");
  EXPECT_EQ(events[1]["strings"], json::array({"NULL", "paused\r\n"}));
  EXPECT_EQ(events[1]["sizes"][0], 10);
}

TEST(EtwManifestTest, GeneratedFromTheTablesTheCodeUses) {
  std::ifstream in(ETW_MANIFEST);
  ASSERT_TRUE(in.good()) << ETW_MANIFEST;
  std::stringstream s;
  s << in.rdbuf();
  std::string manifest = s.str();
  EXPECT_NE(manifest.find(std::string("guid=\"") + etw_tables::kProviderGuid + "\""), std::string::npos);
  // The closing quote in the searched text keeps id 1 from being found in an id such as 101.
  for (const auto& e : etw_tables::kLogEvents)
    EXPECT_NE(manifest.find("<event value=\"" + std::to_string(e.id) + "\" "), std::string::npos) << e.id;
  EXPECT_NE(manifest.find("<event value=\"317\" symbol=\"Event317\" version=\"0\" channel=\"ch16\" level=\"win:Error\""),
            std::string::npos);
  EXPECT_NE(manifest.find("<event value=\"522\" symbol=\"Event522\" version=\"0\" channel=\"ch16\" level=\"win:Warning\""),
            std::string::npos);
  // Id 105 has no notification level, so the manifest must not declare an event that the code
  // never sends.
  EXPECT_EQ(manifest.find("<event value=\"105\""), std::string::npos);
  EXPECT_NE(manifest.find("<data name=\"Summary\" inType=\"win:UnicodeString\"/>"), std::string::npos);
}

}  // namespace
