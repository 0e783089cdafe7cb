// The backup's start on the appliance stand-in over TLS and the data channel's settings gathered
// from its answer, the registration and rezeze.cfg.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/appliance/appliance_session.h"
#include "common/config/config_file.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"

namespace {

using conn_test::ConnTest;

class TransferPreparationTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    StartAppliance();
    client_ = ManagerClient(1);
    ASSERT_TRUE(client_);
  }

  // rezeze.cfg (and permid.cfg when `permId` is given: cloud mode) as the agent's registration.
  void Configure(const std::string& settings, const char* permId = nullptr) {
    // Config objects are shared through GetInstance, so the old ones are dropped before the file
    // changes; a second Configure in one test could otherwise meet the earlier settings.
    CConfigFile::ReleaseAll();
    testbed::WriteAll(Folder() / "rezeze.cfg", "[Config]\nSERVER=manager.example\n" + settings);
    // Removed each time, because a perm id left from an earlier case would keep the next one in
    // cloud mode.
    std::filesystem::remove(Folder() / "permid.cfg");
    if (permId) std::ofstream(Folder() / "permid.cfg") << "PERMID=" << permId << "\n";
  }

  void TransferHost(const std::string& host) {
    appliance_->WithState([&](testbed::ManagerState& s) { s.transferHost = host; });
  }

  // The default offers id 0, the one behind flushSupported; passing other ids shows the flag off.
  std::optional<TransferSettings> Prepare(std::string& reason, std::map<int32_t, int32_t> offered = {{0, 1}}) {
    appliance_->WithState([&](testbed::ManagerState& s) { s.features = offered; });
    // A new object for each call, so no feature or switch-off carries over from the previous one.
    CApplianceFeatures features;
    EXPECT_TRUE(features.load_nothrow(client_).ok);
    Registrator registrator(CConfigFile::GetInstance("default", "rezeze.cfg"));
    return PrepareTransfer(client_, registrator, features, reason);
  }

  CSafeClient<BackupManagerClientEx> client_;
};

TEST_F(TransferPreparationTest, EveryFieldOfTheSettings) {
  // The values differ from the defaults checked further down, such as 45 against 300 seconds and
  // level 7 against 0, and compression is switched off although cloud mode has it on. A setting
  // that was ignored would show.
  Configure("SOCKET_TIMEOUT=yes\nSOCKET_TIMEOUT_TIME=45\nUSE_SELF_SIGNED=TRUE\nUSE_COMPRESSION=false\n"
            "COMPRESSION_ALGORITHM=zlib\nCOMPRESSION_LEVEL=7\n",
            "perm-1");
  TransferHost("10.1.2.3");
  std::string reason;
  const std::optional<TransferSettings> s = Prepare(reason);
  ASSERT_TRUE(s) << LogText();
  EXPECT_TRUE(s->selfSigned);
  EXPECT_TRUE(s->flushSupported);
  EXPECT_TRUE(s->socketTimeoutGiven);
  EXPECT_TRUE(s->directToCloud);
  EXPECT_EQ(s->socketTimeout, 45);
  EXPECT_EQ(s->host, "10.1.2.3");
  EXPECT_EQ(s->port, appliance_->AgentPort());
  EXPECT_EQ(s->permId, "perm-1");
  EXPECT_FALSE(s->useCompression);
  EXPECT_EQ(s->compressionAlgorithm, "zlib");
  EXPECT_EQ(s->compressionLevel, 7u);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(Count(LogText(), "starting transfer.\r\n"), 1u);
  EXPECT_EQ(Count(LogText(), "VERBOSE: Zuvuzi Zevarud address: manager.example in cloud mode.\r\n"), 1u);
  EXPECT_EQ(Count(LogText(), "VERBOSE: Cloudserver address: 10.1.2.3.\r\n"), 1u);

  // The defaults: no time-out switch, 300 s, no perm id, and SINGLE_BIN_FILE only when held and on.
  Configure("");
  // Only id 5 is offered, so the features load well and flushSupported must still be false.
  std::optional<TransferSettings> plain = Prepare(reason, {{5, 1}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->selfSigned);  // local mode always accepts the appliance's own certificate
  EXPECT_FALSE(plain->flushSupported);
  EXPECT_FALSE(plain->socketTimeoutGiven);
  EXPECT_FALSE(plain->directToCloud);
  EXPECT_EQ(plain->socketTimeout, 300);
  EXPECT_EQ(plain->permId, "");
  EXPECT_EQ(plain->compressionAlgorithm, "");
  EXPECT_EQ(plain->compressionLevel, 0u);
}

TEST_F(TransferPreparationTest, TheAnyAddressBecomesTheServerOnlyInLocalMode) {
  // Each row pairs the host the appliance answers with a mode, and gives the host and the
  // compression default expected from them. The first two rows differ only in the mode.
  const struct {
    const char* host;
    const char* permId;  // null: local mode
    const char* expected;
    bool compression;  // the default
  } cases[] = {
      {"0.0.0.0", nullptr, "manager.example", false},
      {"0.0.0.0", "perm-1", "0.0.0.0", true},
      {"10.0.0.9", nullptr, "10.0.0.9", false},
      {"", nullptr, "", false},
      {" 0.0.0.0", nullptr, " 0.0.0.0", false},  // only exactly the any address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.permId ? " cloud" : " local"));
    Configure("", c.permId);
    TransferHost(c.host);
    std::string reason;
    const std::optional<TransferSettings> s = Prepare(reason);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host, c.expected);
    EXPECT_EQ(s->useCompression, c.compression);
  }
  // Local mode leaves compression off by default, so true here can only come from the setting.
  Configure("USE_COMPRESSION=true\n");
  std::string reason;
  EXPECT_TRUE(Prepare(reason)->useCompression);
  // Four of the five rows are local and the call just above is the fifth; the cloud row logs
  // another text.
  EXPECT_EQ(Count(LogText(), "Zuvuzi Zevarud address: manager.example in local mode.\r\n"), 5u);
}

TEST_F(TransferPreparationTest, AFailedStartGivesNoSettings) {
  Configure("");
  rezeze::VolumeTransferServer noPort;
  // The address is usable, so only the port can make the preparation fail.
  noPort.ipAddress = "10.0.0.9";
  noPort.port = -1;
  appliance_->Script("startBackup", testbed::Reaction::Value(testbed::RecordJson(noPort)));
  // Text that is already there shows that the message is appended rather than put in its place.
  std::string reason = "Earlier. ";
  EXPECT_FALSE(Prepare(reason));
  EXPECT_EQ(reason, "Earlier. Server could not allocate port");
  EXPECT_EQ(Count(LogText(), "   ERROR: Earlier. Server could not allocate port \r\n"), 1u);

  // startBackup declares no exception of the interface: a refusal arrives as an application
  // exception carrying the appliance's text.
  appliance_->Script("startBackup", testbed::Reaction::Invalid(3, "no backup slot"));
  // Emptied so that the check below proves that a refused start adds nothing to the reason.
  reason.clear();
  EXPECT_FALSE(Prepare(reason));
  EXPECT_EQ(reason, "");
  EXPECT_EQ(Count(LogText(), "    INFO: startBackup: TException: TException - service has thrown: "
                             "InvalidOperation(What=3, Why=no backup slot) \r\n"),
            1u)
      << LogText();
  appliance_->Script("startBackup", testbed::Reaction::AppException(6, "internal failure"));
  EXPECT_FALSE(Prepare(reason));
  EXPECT_EQ(Count(LogText(), "    INFO: startBackup: TException: internal failure \r\n"), 1u);

  // Calls PrepareTransfer directly, since Prepare always passes the connected client. The features
  // were never loaded, which does not matter: the empty client ends the call before they are
  // asked.
  CApplianceFeatures none;
  Registrator registrator(CConfigFile::GetInstance("default", "rezeze.cfg"));
  EXPECT_FALSE(PrepareTransfer(CSafeClient<BackupManagerClientEx>(), registrator, none, reason));
  EXPECT_EQ(Count(LogText(), "   ERROR: startBackup: exception thrown: no appliance connection.\r\n"), 1u);
  EXPECT_EQ(reason, "");
}

}  // namespace
