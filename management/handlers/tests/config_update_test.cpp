// UPDATE_REZEZE_CONFIG against the fake agent service under the service manager stand-in, the real
// librerid.so for the share check over the share stand-in, and the appliance stand-in on loopback
// for the device passphrase.
#include "management/handlers/config_update.h"
#include "management/handlers/work_item_result.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_service_fixture.h"
#include "appliance.h"
#include "common/local_cache_config/local_cache_secure_config.h"
#include "testbed/files/whole_file.h"
#include "winsim/paths/machine_root.h"
#include "winsim/profile/profile.h"
#include "winsim/shares/net_shares.h"

namespace {

namespace fs = std::filesystem;
namespace scm = winsim::scm;

constexpr char kGuid[] = "6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de";
constexpr char kPassphrase[] = "device-passphrase-0123456789abcdef-xyz";
constexpr char kSharePassword[] = "Share-pw-7";

// rezeze.cfg before the update: every key of the table and two it does not name.
std::string Rezeze(const std::string& server = "127.0.0.5", const std::string& port = "9090") {
  return "[Config]\r\nBACKUP_VOLUMES=C:\r\nCOMPRESSION_LEVEL=3\r\nENABLE_CSV=true\r\nENABLE_SYSTRAY=true\r\nGUID=" +
         std::string(kGuid) +
         "\r\nIGNORE_MOUNT=false\r\nLOCAL_CACHE_LIMIT_GB=100\r\nLOCAL_CACHE_PATH=D:\\old\r\nLOCAL_CACHE_VERIFY_ENABLED=true\r\n"
         "NUM_CONNECTIONS=4\r\nNUM_WORKERS=8\r\nPORT=" +
         port + "\r\nSERVER=" + server + "\r\nUSE_COMPRESSION=true\r\nUSE_ZIROVAD=true\r\n";
}
const std::string kPermid = "[Config]\r\nLOCAL_CACHE_PASSWORD=old-secret\r\nLOCAL_CACHE_USER_NAME=olduser\r\n";
const std::string kLcConfig = "[Config]\r\nLOCAL_CACHE_PASSWORD=AAAAAAAAAAAAAAAAAAAAAA==\r\nLOCAL_CACHE_USER_NAME=old\r\n";

rezeze::WORK_ITEM Item(std::map<std::string, std::string> params) {
  rezeze::WORK_ITEM item;
  item.job_type = rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
  item.job_uuid = "job-c";
  item.params = std::move(params);
  return item;
}

class ConfigUpdateTest : public handler_test::AgentServiceFixture {
 protected:
  void SetUp() override {
    fs::create_symlink(RERID_LIBRARY, Folder() / "librerid.so");
    fs::create_directories(Folder() / "share");
    winsim::AddNetShare({"\\\\srv\\share", Folder() / "share", "backup", kSharePassword, {}});
    WriteFiles(Rezeze());
    // Each settings write notes the agent's state and how many states it had reported by then.
    CConfigFile::SetSyncHookForTesting([this] { writes_.push_back({AgentState(), AgentReports().size()}); });
  }
  void TearDown() override {
    CConfigFile::SetSyncHookForTesting(nullptr);
    if (appliance_) appliance_->Stop();
    CConfigFile::ReleaseAll();
    AgentServiceFixture::TearDown();
  }
  void WriteFiles(const std::string& rezeze) {
    WriteFile("rezeze.cfg", rezeze);
    WriteFile("permid.cfg", kPermid);
    WriteFile("lc_config.cfg", kLcConfig);
  }
  // The appliance answering the passphrase, the machine registered there in appliance mode, and
  // rezeze.cfg naming it.
  void StartAppliance() {
    testbed::ApplianceOptions options;
    options.stateDir = Folder() / "appliance";
    appliance_ = std::make_unique<testbed::ApplianceStandIn>(options);
    appliance_->Start();
    fs::create_directories(Folder() / "certs" / "self-signed");
    fs::copy_file(appliance_->Pki()->caCert, Folder() / "certs" / "self-signed" / "appliance.pem");
    appliance_->WithState([](testbed::ManagerState& s) {
      s.passphrase = kPassphrase;
      s.registered = {{kGuid, ""}};
    });
    WriteFiles(Rezeze("localhost", std::to_string(appliance_->ManagerPort())));
  }
  std::vector<winsim::NetCallKind> ShareCalls() {
    std::vector<winsim::NetCallKind> kinds;
    for (const winsim::NetConnectCall& call : winsim::NetConnectCalls()) kinds.push_back(call.kind);
    return kinds;
  }
  // No file of the share stand-in and no log line holds the share password.
  void ExpectPasswordNowhere() {
    EXPECT_EQ(log_.Text().find(kSharePassword), std::string::npos);
    for (const fs::directory_entry& entry : fs::directory_iterator(winsim::MachineRoot() / "net"))
      EXPECT_EQ(testbed::ReadAll(entry.path()).find(kSharePassword), std::string::npos) << entry.path();
  }

  std::unique_ptr<testbed::ApplianceStandIn> appliance_;
  struct Write {
    std::uint32_t state;
    std::size_t reports;
  };
  std::vector<Write> writes_;
};

// Only --server: the keys the table removes go, the keep set and the keys it does not name stay,
// the credentials leave lc_config.cfg and permid.cfg, all while the agent is stopped.
TEST_F(ConfigUpdateTest, OnlyAServerRewritesTheTableKeysWithTheAgentStopped) {
  InstallAgent();
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UpdateAgentConfiguration(Item({{"--server", "host1"}}), result), kWorkItemSuccess);
  EXPECT_EQ(result.report, "Config updated.");
  EXPECT_EQ(result.info_msg, "Config updated.");
  EXPECT_EQ(ReadFile("rezeze.cfg"), "[Config]\r\nENABLE_SYSTRAY=true\r\nGUID=" + std::string(kGuid) +
                                        "\r\nLOCAL_CACHE_LIMIT_GB=100\r\nLOCAL_CACHE_VERIFY_ENABLED=true\r\nPORT=9090\r\n"
                                        "SERVER=host1\r\n");
  EXPECT_EQ(ReadFile("lc_config.cfg"), "[Config]\r\n");
  EXPECT_EQ(ReadFile("permid.cfg"), "[Config]\r\n");

  // The stop was reported before the first write, the start after the last.
  ASSERT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
  ASSERT_EQ(writes_.size(), 3u);  // rezeze.cfg, lc_config.cfg, permid.cfg
  const std::vector<scm::StatusReport> reports = AgentReports();
  for (const Write& write : writes_) {
    EXPECT_EQ(write.state, scm::kStopped);
    ASSERT_GE(write.reports, 1u);
    EXPECT_EQ(reports[write.reports - 1].status.currentState, scm::kStopped);
  }
  const std::vector<scm::StatusReport> after(reports.begin() + static_cast<long>(writes_.back().reports), reports.end());
  EXPECT_TRUE(handler_test::ReportedInOrder(after, {scm::kRunning}));
  EXPECT_EQ(log_.Count("    INFO: Voduzo Agent Service stoped.\r\n"), 1u);
  EXPECT_EQ(log_.Count("    INFO: Configuration file updated.\r\n"), 1u);
  EXPECT_EQ(log_.Count("    INFO: Voduzo Agent Service started.\r\n"), 1u);
}

// Credentials the share refuses: the old path stays, the other options are applied, lc_config.cfg
// is not touched, and the rejection's code stays beside the success text.
TEST_F(ConfigUpdateTest, RejectedCredentialsKeepTheOldPathAndTheCredentialFile) {
  InstallAgent();
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UpdateAgentConfiguration(Item({{"--local-cache-path", "\\\\srv\\share\\lc"},
                                           {"--local-cache-user-name", "backup"},
                                           {"--local-cache-password", "Bad-pw-3"},
                                           {"--num-workers", "16"},
                                           {"--server", "127.0.0.5"}}),
                                     result),
            kWorkItemCredentialsRejected);
  EXPECT_EQ(result.report, "Failed to open Local Cache with provided credentials. Config updated.");
  EXPECT_EQ(result.info_msg, result.report);
  const std::string rezeze = ReadFile("rezeze.cfg");
  EXPECT_NE(rezeze.find("LOCAL_CACHE_PATH=D:\\old\r\n"), std::string::npos) << rezeze;
  EXPECT_NE(rezeze.find("NUM_WORKERS=16\r\n"), std::string::npos);
  EXPECT_EQ(rezeze.find("BACKUP_VOLUMES"), std::string::npos);
  EXPECT_EQ(ReadFile("lc_config.cfg"), kLcConfig);
  EXPECT_EQ(ReadFile("permid.cfg"), "[Config]\r\n");
  EXPECT_EQ(ShareCalls(), (std::vector<winsim::NetCallKind>{winsim::NetCallKind::kConnect, winsim::NetCallKind::kCancel}));
  EXPECT_EQ(log_.Count("    INFO: Local Cache credential are not valid.\r\n"), 1u);
  EXPECT_EQ(log_.Text().find("Bad-pw-3"), std::string::npos);
}

TEST_F(ConfigUpdateTest, AnOldSystemKeepsThePathWithItsCode) {
  ASSERT_EQ(winsim::profile::Replace(R"({"os": {"major": 6, "minor": 1, "build": 7600, "sp_major": 0,
                                                "product_type": 1}})"),
            0u);
  InstallAgent();
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UpdateAgentConfiguration(Item({{"--local-cache-path", "\\\\srv\\share\\lc"}}), result),
            kWorkItemLocalCacheUnsupported);
  EXPECT_EQ(result.report,
            "Unsupported system for local cache, at least Windows 7 SP1 or Windows Server 2008 R2 SP1 required. "
            "Config updated.");
  EXPECT_NE(ReadFile("rezeze.cfg").find("LOCAL_CACHE_PATH=D:\\old\r\n"), std::string::npos);
  EXPECT_TRUE(ShareCalls().empty());
}

// Credentials the share accepts are stored, the password encrypted with the appliance's passphrase
// in an owner-only file; an empty password keeps the stored one; without the appliance nothing is
// stored.
TEST_F(ConfigUpdateTest, AcceptedCredentialsAreStoredEncryptedWithThePassphrase) {
  InstallAgent();
  StartAppliance();
  fs::remove(Folder() / "lc_config.cfg");  // made anew, owner-only
  const auto item = [](const std::string& password) {
    return Item({{"--local-cache-path", "\\\\srv\\share\\lc"},
                 {"--local-cache-user-name", "backup"},
                 {"--local-cache-password", password}});
  };
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UpdateAgentConfiguration(item(kSharePassword), result), kWorkItemSuccess) << result.report;
  EXPECT_EQ(result.report, "Config updated.");
  EXPECT_NE(ReadFile("rezeze.cfg").find("LOCAL_CACHE_PATH=\\\\srv\\share\\lc\r\n"), std::string::npos);
  CConfigFile::ReleaseAll();
  CLocalCacheSecureConfig stored;
  ASSERT_NE(stored.Open(), nullptr);
  EXPECT_EQ(stored.GetUserName(), "backup");
  const std::string cipher = stored.Open()->GetValue("LOCAL_CACHE_PASSWORD");
  EXPECT_EQ(DecryptKeyString(cipher, kPassphrase), kSharePassword);
  struct stat st {};
  ASSERT_EQ(::stat((Folder() / "lc_config.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(appliance_->Calls("getDeviceEncryptionPassphrase"), 1u);
  EXPECT_EQ(ShareCalls(), (std::vector<winsim::NetCallKind>{winsim::NetCallKind::kConnect, winsim::NetCallKind::kCancel}));
  EXPECT_EQ(winsim::ResolveConnectedShare("srv", "share"), std::nullopt);  // the check's connection ended
  ExpectPasswordNowhere();

  // An empty password (the share asks for the user name only).
  ASSERT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
  winsim::AddNetShare({"\\\\srv\\share", Folder() / "share", "backup", std::nullopt, {}});
  rezeze::WORK_ITEM_RESULT empty;
  EXPECT_EQ(UpdateAgentConfiguration(item(""), empty), kWorkItemSuccess) << empty.report;
  CConfigFile::ReleaseAll();
  CLocalCacheSecureConfig again;
  ASSERT_NE(again.Open(), nullptr);
  EXPECT_EQ(again.Open()->GetValue("LOCAL_CACHE_PASSWORD"), cipher);
  EXPECT_EQ(log_.Count("    INFO: Local cache password is empty. Skip it \r\n"), 1u);

  // The appliance down: no passphrase, nothing stored.
  ASSERT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
  appliance_->SetDown(true);
  const std::string before = ReadFile("lc_config.cfg");
  rezeze::WORK_ITEM_RESULT down;
  EXPECT_EQ(UpdateAgentConfiguration(item(kSharePassword), down), kWorkItemConfigWriteFailed);
  EXPECT_EQ(down.report, "Failed to update secure local cache config.");
  EXPECT_EQ(ReadFile("lc_config.cfg"), before);
  EXPECT_EQ(log_.Count("    WARN: Failed to establish a connection with appliance: IP: localhost Port: "), 1u)
      << log_.Text();
}

TEST_F(ConfigUpdateTest, APathWithoutAUserNameRemovesTheCredentials) {
  InstallAgent();
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UpdateAgentConfiguration(Item({{"--local-cache-path", "D:\\new"}}), result), kWorkItemSuccess);
  EXPECT_NE(ReadFile("rezeze.cfg").find("LOCAL_CACHE_PATH=D:\\new\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile("lc_config.cfg"), "[Config]\r\n");
}

// The agent cannot be stopped: nothing is changed.
TEST_F(ConfigUpdateTest, AnAgentThatCannotBeOpenedLeavesEveryFileAsItWas) {
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UpdateAgentConfiguration(Item({{"--server", "host1"}}), result), kWorkItemServiceControlFailed);
  EXPECT_EQ(result.report, "Failed to stop Voduzo Agent Service.");
  EXPECT_EQ(ReadFile("rezeze.cfg"), Rezeze());
  EXPECT_EQ(ReadFile("permid.cfg"), kPermid);
  EXPECT_EQ(ReadFile("lc_config.cfg"), kLcConfig);
}

// A value with a line break would add keys of its own: the write is refused, the file stays, and
// the agent runs again.
TEST_F(ConfigUpdateTest, AValueWithALineBreakIsRefusedAndTheAgentRunsAgain) {
  InstallAgent();
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UpdateAgentConfiguration(Item({{"--server", "host1\r\nREGID=x"}}), result), kWorkItemConfigWriteFailed);
  EXPECT_EQ(result.report, "Failed to write config to file.");
  EXPECT_EQ(ReadFile("rezeze.cfg"), Rezeze());
  EXPECT_EQ(ReadFile("lc_config.cfg"), kLcConfig);
  EXPECT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
  EXPECT_TRUE(handler_test::ReportedInOrder(AgentReports(), {scm::kRunning, scm::kStopped, scm::kRunning}));
}

TEST(ConfigurationTable, EighteenKeysAndTheKeepSet) {
  const ConfigurationTable table = MakeConfigurationTable();
  EXPECT_EQ(table.size(), 18u);
  EXPECT_EQ(table.at("LOCAL_CACHE_VERIFY_ALLOW_SELF_HEALING"), "--local-cache-verify-allow-self-healing");
  int kept = 0;
  for (const auto& [key, option] : table) kept += IsKeptWhenAbsent(key);
  EXPECT_EQ(kept, 9);
  EXPECT_TRUE(IsKeptWhenAbsent("LOCAL_CACHE_PASSWORD"));
  EXPECT_FALSE(IsKeptWhenAbsent("LOCAL_CACHE_PATH"));
}

}  // namespace
