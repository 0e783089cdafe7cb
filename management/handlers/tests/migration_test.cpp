// MIGRATION against the fake agent service under the service manager stand-in, with rezeze.cfg and
// permid.cfg in the test's executable folder and write faults through the file seam.
#include "management/handlers/migration.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent_service_fixture.h"
#include "common/config/config_file.h"
#include "protocol/connection/registrator.h"
#include "winsim/files/faulty_file_system.h"

namespace {

namespace scm = winsim::scm;

// An empty server is still stored under --server, while an empty permId leaves --perm-id out
// altogether. The rows below therefore test a server that is present but blank, and a perm id
// whose key is absent.
rezeze::WORK_ITEM Item(const std::string& mode, const std::string& server, const std::string& permId = "") {
  rezeze::WORK_ITEM item;
  item.job_type = rezeze::WorkItemType::MIGRATION;
  item.job_uuid = "job-m";
  item.params = {{"--migration-mode", mode}, {"--server", server}};
  if (!permId.empty()) item.params["--perm-id"] = permId;
  return item;
}

class MigrationTest : public handler_test::AgentServiceFixture {
 protected:
  // The settings instances keep descriptors opened through the faulty file system: they go first.
  void TearDown() override {
    CConfigFile::ReleaseAll();
    AgentServiceFixture::TearDown();
  }

  void Settings(const std::string& rezeze, const std::string& permid) {
    WriteFile("rezeze.cfg", rezeze);
    WriteFile("permid.cfg", permid);
  }
  // Takes effect only while a test holds a ScopedFileSystem over it; tests that make none run
  // without injected faults.
  winsim::FaultyFileSystem faulty_;

  // Loads rezeze.cfg again before asking, so the answer reflects what the handler left on disk and
  // not values held from an earlier load. A failed load is recorded as a test failure, but the
  // mode is still computed and returned.
  RegistrationMode ModeNow() {
    CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
    EXPECT_TRUE(config.Load());
    Registrator registrator(config);
    return registrator.GetRegistrationMode();
  }
};

TEST(MigrationPatterns, HostNamesAndAddressesAsThePatternsSay) {
  // The last label sets the bounds here: "museum" with six letters passes, while "network" with
  // seven and "c" with one are refused. Hyphens are accepted inside a label but not at either end
  // of it.
  for (const char* good : {"a.museum", "host.example.com", "a-b.c0.de", "x.y.z.co"}) EXPECT_TRUE(IsValidFqdn(good)) << good;
  for (const char* bad : {"a.network", "-a.com", "a-.com", "localhost", "127.0.0.5", "a..com", "a.c", "a.com."})
    EXPECT_FALSE(IsValidFqdn(bad)) << bad;
  // 250 letters plus ".com" make 254 characters, one above the 253 a DNS name may have. The single
  // label of 250 also exceeds the limit of 63 for one label.
  EXPECT_FALSE(IsValidFqdn(std::string(250, 'a') + ".com"));  // longer than DNS allows
  // One leading zero is accepted as long as the octet has at most two digits: "01" passes, "001"
  // does not.
  for (const char* good : {"01.02.03.04", "127.0.0.6", "255.255.255.255", "0.0.0.0"}) EXPECT_TRUE(IsValidIPv4(good)) << good;
  for (const char* bad : {"192.168.1.300", "001.2.3.4", "1.2.3", "1.2.3.4.5", "a.b.c.d", " 1.2.3.4"})
    EXPECT_FALSE(IsValidIPv4(bad)) << bad;
  EXPECT_EQ(ParseMigrationMode("APPLIANCE_TO_D2C"), MigrationMode::kApplianceToD2C);
  EXPECT_EQ(ParseMigrationMode("D2C_TO_APPLIANCE"), MigrationMode::kD2CToAppliance);
  EXPECT_EQ(ParseMigrationMode("MIGRATION"), MigrationMode::kMigration);
  // The mode names are matched with their case, so the lower-case spelling becomes kInvalid, not
  // kMigration.
  EXPECT_EQ(ParseMigrationMode("migration"), MigrationMode::kInvalid);
}

// An invalid request is refused before the agent is touched: the service manager passes no control.
TEST_F(MigrationTest, InvalidRequestsLeaveTheAgentAlone) {
  InstallAgent();
  const std::string rezeze = "[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=127.0.0.5\r\n";
  Settings(rezeze, "[Config]\r\nPERMID=perm-1\r\n");
  struct Row {
    rezeze::WORK_ITEM item;
    std::string text;
  };
  const std::vector<Row> rows = {
      {Item("APPLIANCE_TO_D2C", "host.example.com"), "Server and perm_id are required to convert from Appliance to D2C."},
      {Item("APPLIANCE_TO_D2C", "", "perm-2"), "Server and perm_id are required to convert from Appliance to D2C."},
      {Item("APPLIANCE_TO_D2C", "a.network", "perm-2"), "Server is not a valid FQDN."},
      {Item("APPLIANCE_TO_D2C", "-a.com", "perm-2"), "Server is not a valid FQDN."},
      {Item("D2C_TO_APPLIANCE", "192.168.1.300"), "Server is not a valid IP."},
      {Item("D2C_TO_APPLIANCE", ""), "Server is required to convert from D2C to Appliance."},
      {Item("MIGRATION", ""), "Server is required to migrate."},
      {Item("MIGRATION", "host.example.com"), "Server is not valid."},
      {Item("migration", "127.0.0.6"), "Unknown migration mode."},
      {Item("APPLIANCE_TO_D2C", "vault.example.com", "perm-2\r\nREGID=x"), "perm_id is not valid."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Some rows share their text, and the log keeps growing across the loop, so each row is
    // measured by the increase of one and not by an absolute count.
    const std::size_t before = log_.Count("   ERROR: " + row.text + "\r\n");
    rezeze::WORK_ITEM_RESULT result;
    EXPECT_EQ(MigrateProtectedSystem(row.item, result), kWorkItemInvalidMigration);
    EXPECT_EQ(result.report, row.text);
    EXPECT_EQ(result.info_msg, row.text);
    EXPECT_EQ(log_.Count("   ERROR: " + row.text + "\r\n"), before + 1) << log_.Text();
  }
  EXPECT_EQ(log_.Count("   ERROR: Invalid migration items.\r\n"), rows.size());
  EXPECT_EQ(AgentControls(), "");
  EXPECT_EQ(AgentState(), scm::kRunning);
  EXPECT_EQ(ReadFile("rezeze.cfg"), rezeze);

  // A current server of neither form admits only servers of neither form, but never one the file
  // cannot hold.
  WriteFile("rezeze.cfg", "[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=localhost\r\n");
  // The new value is neither a host name nor an address, just like the current "localhost", so
  // comparing the two forms alone would let it through. The line break is what has it refused.
  rezeze::WORK_ITEM_RESULT injected;
  EXPECT_EQ(MigrateProtectedSystem(Item("MIGRATION", "other\r\nREGID=x"), injected), kWorkItemInvalidMigration);
  EXPECT_EQ(injected.report, "Server is not valid.");
  EXPECT_EQ(AgentControls(), "");

  // rezeze.cfg unreadable while the current server is compared.
  winsim::ScopedFileSystem scope(faulty_);
  // The current server is needed to judge a MIGRATION request, so a read error surfaces here as a
  // load failure, not as an invalid request, and still before the agent receives any control.
  faulty_.FailEvery(winsim::FileCall::readAt, EIO, "rezeze.cfg");
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(MigrateProtectedSystem(Item("MIGRATION", "127.0.0.6"), result), kWorkItemConfigLoadFailed);
  EXPECT_EQ(result.report, "Failed to load config.");
  EXPECT_EQ(AgentControls(), "");
}

// Between two appliances: the address is replaced and the agent runs again.
TEST_F(MigrationTest, AnAddressIsReplacedByAnAddress) {
  InstallAgent();
  Settings("[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=127.0.0.5\r\n", "[Config]\r\nPERMID=perm-1\r\n");
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(MigrateProtectedSystem(Item("MIGRATION", "127.0.0.6"), result), kWorkItemSuccess);
  EXPECT_EQ(result.report, "Config is updated.");
  EXPECT_EQ(result.info_msg, "Config is updated.");
  EXPECT_EQ(ReadFile("rezeze.cfg"), "[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=127.0.0.6\r\n");
  EXPECT_EQ(ReadFile("permid.cfg"), "[Config]\r\nPERMID=perm-1\r\n");  // not opened in this mode
  EXPECT_EQ(log_.Count("    INFO: Migrate Protected System from 127.0.0.5 to 127.0.0.6.\r\n"), 1u);
  // The start is waited for before the reports are read; otherwise the final kRunning might not be
  // among them yet.
  EXPECT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
  EXPECT_TRUE(handler_test::ReportedInOrder(AgentReports(), {scm::kRunning, scm::kStopped, scm::kRunning}));
}

// To direct-to-cloud the PERMID is written; back to an appliance PERMID and REGID go, so the agent
// works with the appliance again.
TEST_F(MigrationTest, TheModesSwitchTheRegistrationMode) {
  InstallAgent();
  // Without a PERMID the machine counts as working with an appliance, which the next line asserts
  // as the starting point for the switch.
  Settings("[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=127.0.0.5\r\n", "");
  ASSERT_EQ(ModeNow(), Appliance);
  rezeze::WORK_ITEM_RESULT toCloud;
  EXPECT_EQ(MigrateProtectedSystem(Item("APPLIANCE_TO_D2C", "vault.example.com", "perm-9"), toCloud), 0);
  EXPECT_EQ(toCloud.report, "Config is updated.");
  EXPECT_EQ(ReadFile("rezeze.cfg"), "[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=vault.example.com\r\n");
  EXPECT_EQ(ReadFile("permid.cfg"), "[Config]\r\nPERMID=perm-9\r\n");
  EXPECT_EQ(ModeNow(), DirectToCloud);

  // The second migration has to stop the agent again, so the restart from the first must be
  // complete.
  ASSERT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
  // The first migration wrote no REGID, so one is planted here to show that the way back removes
  // it while GUID and PORT stay.
  WriteFile("rezeze.cfg", "[Config]\r\nGUID=g\r\nPORT=9090\r\nREGID=reg-1\r\nSERVER=vault.example.com\r\n");
  rezeze::WORK_ITEM_RESULT toAppliance;
  EXPECT_EQ(MigrateProtectedSystem(Item("D2C_TO_APPLIANCE", "127.0.0.6"), toAppliance), 0);
  EXPECT_EQ(ReadFile("rezeze.cfg"), "[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=127.0.0.6\r\n");
  EXPECT_EQ(ReadFile("permid.cfg"), "[Config]\r\n");
  EXPECT_EQ(ModeNow(), Appliance);
}

// A failed write leaves the agent stopped: it must not run on a half-moved configuration.
TEST_F(MigrationTest, AFailedWriteLeavesTheAgentStopped) {
  InstallAgent();
  const std::string rezeze = "[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=127.0.0.5\r\n";
  const std::string permid = "[Config]\r\nPERMID=perm-1\r\n";
  struct Row {
    const char* file;
    std::string text;
    std::string rezezeAfter;
  };
  const std::vector<Row> rows = {
      {"rezeze.cfg", "Failed to save config.", rezeze},
      {"permid.cfg", "Failed to save secure config.", "[Config]\r\nGUID=g\r\nPORT=9090\r\nSERVER=127.0.0.6\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // The previous row ends with the agent stopped, so it is started again to give every row the
    // same running agent.
    if (AgentState() != scm::kRunning) {
      ASSERT_EQ(scm::StartService(service_), 0u);
    }
    ASSERT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
    Settings(rezeze, permid);
    winsim::ScopedFileSystem scope(faulty_);
    // The fault set by the previous row is still held in faulty_. Left in place, it would stop the
    // second row at rezeze.cfg before permid.cfg is reached.
    faulty_.ClearFaults();
    faulty_.FailEvery(winsim::FileCall::write, EIO, row.file);
    rezeze::WORK_ITEM_RESULT result;
    EXPECT_EQ(MigrateProtectedSystem(Item("D2C_TO_APPLIANCE", "127.0.0.6"), result), kWorkItemConfigWriteFailed);
    EXPECT_EQ(result.report, row.text);
    EXPECT_EQ(ReadFile("rezeze.cfg"), row.rezezeAfter);
    EXPECT_EQ(ReadFile("permid.cfg"), permid);
    EXPECT_EQ(AgentState(), scm::kStopped);
  }
}

}  // namespace
