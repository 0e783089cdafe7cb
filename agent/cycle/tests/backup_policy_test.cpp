// The backup policy as the appliance stand-in serves it over TLS: the document table, each case with
// its values and its log lines at their levels, an appliance that fails the call, and a handle
// without a client.
#include "agent/cycle/backup_policy.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/connection/tests/conn_test_support.h"

namespace {

class BackupPolicyTest : public conn_test::ConnTest {
 protected:
  CSafeClient<BackupManagerClientEx> Connect() {
    return CreateBackupManagerSafeClient(Settings(appliance_->ManagerPort()), [](std::uint32_t) { return false; });
  }
  void Serve(const std::string& document) {
    appliance_->WithState([&](testbed::ManagerState& s) { s.paramsJson = document; });
  }
};

// Log lines as the file shows them, with their level.
std::string Warn(const std::string& text) { return "    WARN: " + text; }
// The level name is right-aligned to eight columns: four spaces before WARN, three before ERROR,
// one before VERBOSE. The padding is part of the searched text, so a line logged at another level
// does not match.
std::string Error(const std::string& text) { return "   ERROR: " + text; }
std::string Verbose(const std::string& text) { return " VERBOSE: " + text; }

const std::string kEmpty = Warn("Backup policy-based throttling parameters is empty. \r\n");
const std::string kUnreadable = Warn("Cannot read throttling JSON parameters. \r\n");
const std::string kNoThrottling =
    Verbose("No throttling parameters are received. Config throttling parameters will be used \r\n");
const std::string kNotANumber = Error("field in backup policy settings is not a floating point value.\r\n");

// The two disk limits are whole numbers and the network limit is not: 10.9 for disk is expected as
// 10, while 2.5 for network stays 2.5.
struct Limits {
  std::int32_t disk, diskFull;
  double network;
};

struct PolicyCase {
  const char* name;
  std::string document;
  bool fetched;                   // FetchBackupPolicy gives an object
  bool throttling;                // ReadBackupPolicy gives it too
  // Without a value the three limit getters are not called for the case, so they add nothing to
  // its log.
  std::optional<Limits> limits;   // read from the fetched object
  std::string type;               // PolicyGetType
  std::vector<std::string> lines; // in this order
  // Searched as plain substrings over all of the case's log, so a bare "ERROR" or "WARN" rules out
  // the whole level.
  std::vector<std::string> absent;
};

TEST_F(BackupPolicyTest, DocumentTable) {
  StartAppliance();
  CSafeClient<BackupManagerClientEx> client = Connect();
  ASSERT_TRUE(client);
  // Throttling depends on the three fields being present, not on their type: a text "10" for disk
  // still counts and reads as 0 with an ERROR line, but a missing network does not count. For the
  // disk limits 1e10 is held to INT_MAX and -1e10 to INT_MIN. A number such as 1e400 loses the
  // whole document, not just its field.
  const PolicyCase cases[] = {
      {"limits", R"({"disk": 10.9, "disk_full": -1, "network": 2.5})", true, true, Limits{10, -1, 2.5}, "", {},
       {"ERROR", "WARN", kNoThrottling}},
      {"network missing", R"({"disk": 5, "disk_full": 7})", true, false, Limits{5, 7, 0.0}, "",
       {Error("Cannot find 'network' in backup policy settings.\r\n"), kNoThrottling}, {"WARN"}},
      {"disk a text", R"({"disk": "10", "disk_full": 3, "network": 1})", true, true, Limits{0, 3, 1.0}, "",
       {kNotANumber}, {"WARN", kNoThrottling}},
      {"business hours", R"({"disk": 0, "disk_full": 0, "network": 0, "backup_hours": "BusinessHours"})", true,
       true, Limits{0, 0, 0.0}, "BusinessHours", {}, {"ERROR"}},
      {"hours a number", R"({"backup_hours": 5})", true, false, std::nullopt, "", {kNoThrottling}, {}},
      {"held to 32 bits", R"({"disk": 1e10, "disk_full": -1e10, "network": 1e10})", true, true,
       Limits{INT_MAX, INT_MIN, 1e10}, "", {}, {"ERROR"}},
      {"empty", "", false, false, std::nullopt, "", {kEmpty}, {"ERROR", kUnreadable}},
      {"an array", "[1, 2]", false, false, std::nullopt, "",
       {Error("Not expected format output for JSON.\r\n"), kUnreadable,
        Verbose("Received throttling parameters: [1, 2] \r\n")},
       {kEmpty}},
      {"plain text", "no policy here", false, false, std::nullopt, "",
       {Error("Cannot read JSON. Error: "), kUnreadable, Verbose("Received throttling parameters: no policy here \r\n")},
       {kEmpty}},
      {"beyond a double", R"({"disk": 1e400, "disk_full": 0, "network": 0})", false, false, std::nullopt, "",
       {Error("Cannot read JSON. Error: JSON number out of the range of a double\r\n"), kUnreadable,
        Verbose(R"(Received throttling parameters: {"disk": 1e400, "disk_full": 0, "network": 0} )")},
       {}},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.document);
    // Taken before the first fetch, so that the text cut off below holds this case's lines and
    // none of an earlier case.
    std::size_t start = LogText().size();
    const std::optional<picojson::object> fetched = FetchBackupPolicy(client);
    EXPECT_EQ(fetched.has_value(), c.fetched);
    if (fetched) {
      EXPECT_EQ(PolicyHasThrottling(*fetched), c.throttling);
      EXPECT_EQ(PolicyGetType(*fetched), c.type);
      if (c.limits) {
        EXPECT_EQ(PolicyGetInt("disk", *fetched), c.limits->disk);
        EXPECT_EQ(PolicyGetInt("disk_full", *fetched), c.limits->diskFull);
        EXPECT_DOUBLE_EQ(PolicyGetDouble("network", *fetched), c.limits->network);
      }
    }
    // Fetches a second time, after the getters ran. That order lets the "network missing" row
    // expect its ERROR line ahead of the line about config parameters.
    EXPECT_EQ(ReadBackupPolicy(client).has_value(), c.throttling);
    const std::string log = LogText().substr(start);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      // The search resumes where the last line was found, not behind it, so this proves order but
      // would accept one log line for two equal entries.
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
    for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // One call from FetchBackupPolicy and one from ReadBackupPolicy per case, 20 for the ten rows.
  // An unreadable document is therefore not asked for again, and the getters work on the fetched
  // object alone.
  EXPECT_EQ(appliance_->Calls("getParamsJSON"), 2 * std::size(cases));
}

TEST_F(BackupPolicyTest, AFailedCallOrNoClientGivesNoPolicy) {
  StartAppliance();
  CSafeClient<BackupManagerClientEx> client = Connect();
  ASSERT_TRUE(client);
  appliance_->Script("getParamsJSON", testbed::Reaction::AppException(6, "internal"));
  EXPECT_FALSE(ReadBackupPolicy(client));
  std::string log = LogText();
  std::size_t at = 0;
  // After the two lines about the exception comes the same line as for an empty document: a failed
  // call ends as an empty policy.
  for (const std::string& line : {Warn("Unable to get throttling parameters from server. \r\n"),
                                  Warn("getParamsJSON TException: internal \r\n"), kEmpty}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }

  const std::size_t start = log.size();
  // Counted after the failed call, so an unchanged number below shows that a handle without a
  // client never reaches the appliance.
  const std::size_t calls = appliance_->Calls("getParamsJSON");
  EXPECT_FALSE(FetchBackupPolicy(CSafeClient<BackupManagerClientEx>()));
  log = LogText().substr(start);
  EXPECT_NE(log.find(kEmpty), std::string::npos) << log;
  EXPECT_EQ(log.find("TException"), std::string::npos) << log;
  EXPECT_EQ(appliance_->Calls("getParamsJSON"), calls);
}

}  // namespace
