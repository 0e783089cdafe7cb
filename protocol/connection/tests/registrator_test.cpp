#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/config/config_file.h"
#include "conn_test_support.h"
#include "registrator.h"
#include "testbed/files/whole_file.h"
#include "testbed/http/scripted_http_server.h"
#include "winsim/files/faulty_file_system.h"

namespace {

using conn_test::ConnTest;

std::string Base64Url(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(value >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

class RegistratorTest : public ConnTest {
 protected:
  CConfigFile& Config(const std::string& text) {
    std::ofstream(Folder() / "rezeze.cfg") << text;
    CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
    config.Load();
    return config;
  }
};

TEST_F(RegistratorTest, ApplianceModeLearnsTheGuidAndRegisters) {
  testbed::ApplianceStandIn& appliance = StartAppliance({}, true);
  const std::string guid = appliance.WithState([](testbed::ManagerState& s) { return s.uuid; });
  CConfigFile& config = Config("SERVER=localhost\nPORT=" + std::to_string(appliance.ManagerPort()) + "\n");
  Registrator registrator(config);
  EXPECT_EQ(registrator.GetRegistrationMode(), Appliance);
  EXPECT_TRUE(registrator.UseSelfSignedCertificates());
  ASSERT_EQ(registrator.ResolveServer(), "localhost");
  ASSERT_TRUE(registrator.Connect(nullptr));
  EXPECT_EQ(registrator.GetGuid(), guid);
  EXPECT_NE(testbed::ReadAll(Folder() / "rezeze.cfg").find("GUID=" + guid), std::string::npos);
  EXPECT_EQ(registrator.CheckRegistration(), false);
  EXPECT_EQ(registrator.RegisterProtectedSystem(rezeze::ProtectedSystem()), true);
  EXPECT_NE(LogText().find("Local registration with guid: " + guid), std::string::npos);
  EXPECT_EQ(appliance.Journal().back().Arg("reg"), "");
}

TEST_F(RegistratorTest, CloudModeGetsTheServerFromTheTokenAndStoresThePermId) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  const testbed::TestPki& pki = *appliance.Pki();
  setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
  const std::string token = Base64Url("{\"alg\":\"none\"}") + "." +
                            Base64Url("{\"data\":{\"vault_url\":\"localhost\"}}") + ".sig";
  testbed::ScriptedHttpServer tokens({.tls = true, .certFile = pki.serverCert, .keyFile = pki.serverKey},
                                     [&](const testbed::ReceivedRequest&) {
                                       return testbed::Respond(200, "{\"token\": \"" + token + "\"}");
                                     });
  const std::string regId = "regid-secret-1234";
  const std::string permId = "perm-secret-5678";
  appliance.WithState([&](testbed::ManagerState& s) { s.permId = permId; });
  CConfigFile& config = Config("REGID=" + regId + "\nAUTH_URL=" + tokens.Url("/auth/tokens") +
                               "\nPORT=" + std::to_string(appliance.ManagerPort()) + "\n");
  Registrator registrator(config);
  EXPECT_EQ(registrator.GetRegistrationMode(), DirectToCloud);
  ASSERT_EQ(registrator.ResolveServer(), "localhost");
  ASSERT_TRUE(registrator.Connect(nullptr));
  ASSERT_TRUE(registrator.GetGuid());
  EXPECT_EQ(registrator.CheckRegistration(), false);  // no PERMID yet: no call
  EXPECT_EQ(appliance.Calls("isRegistered"), 0u);
  EXPECT_EQ(registrator.RegisterProtectedSystem(rezeze::ProtectedSystem()), true);
  const testbed::JournalEntry reg = appliance.Journal().back();
  EXPECT_EQ(reg.Arg("reg"), regId);
  EXPECT_EQ(reg.Arg("password"), regId);

  struct stat status {};
  ASSERT_EQ(stat((Folder() / "permid.cfg").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(testbed::ReadAll(Folder() / "permid.cfg").find("PERMID=" + permId), std::string::npos);
  EXPECT_EQ(testbed::ReadAll(Folder() / "rezeze.cfg").find("REGID"), std::string::npos);
  EXPECT_EQ(registrator.GetRegistrationMode(), DirectToCloud);  // by the PERMID now

  appliance.Script("isRegistered", testbed::Reaction::Invalid(5, permId));
  EXPECT_EQ(registrator.CheckRegistration(), std::nullopt);
  EXPECT_EQ(appliance.Journal().back().Arg("perm"), permId);
  for (const std::string& secret : {regId, permId}) {
    EXPECT_EQ(LogText().find(secret), std::string::npos) << secret;
  }
}

TEST_F(RegistratorTest, SettingsAreReadByTheirRules) {
  CConfigFile& config = Config("SITE_LICENSE=" + std::string("bG9jYWxob3N0") + "\nSERVER=other\n");
  Registrator registrator(config);
  EXPECT_EQ(registrator.GetServerAddress(), "localhost");
  config.SetValue("SITE_LICENSE", "=");
  EXPECT_EQ(registrator.GetServerAddress(), "");

  struct PortCase { const char* text; std::optional<std::uint16_t> port; };
  for (const PortCase& c : {PortCase{"9090", 9090}, PortCase{"70000", 4464}, PortCase{"abc", std::nullopt},
                            PortCase{"99999999999", std::nullopt}}) {
    config.SetValue("PORT", c.text);
    EXPECT_EQ(registrator.GetPort(), c.port) << c.text;
  }
  EXPECT_NE(LogText().find("Cannot understand port: abc (invalid stoi argument)"), std::string::npos);

  struct RetryCase { const char* text; std::int32_t retries; };
  for (const RetryCase& c : {RetryCase{"", 64}, RetryCase{"0", 0}, RetryCase{"x", 64}, RetryCase{"-1", 64},
                             RetryCase{"4294967301", 5}}) {
    config.SetValue("ALLOWED_RETRIES", c.text);
    EXPECT_EQ(registrator.GetAllowedRetries(), c.retries) << c.text;
  }
  struct TimeoutCase { const char* text; std::uint32_t seconds; };
  for (const TimeoutCase& c : {TimeoutCase{"", 300}, TimeoutCase{"0", 0}, TimeoutCase{"x", 300},
                               TimeoutCase{"4294967295", 2147483}, TimeoutCase{"4294967296", 300}}) {
    config.SetValue("SOCKET_TIMEOUT_TIME", c.text);
    EXPECT_EQ(registrator.GetSocketTimeout(), c.seconds) << c.text;
  }
  config.SetValue("USE_SELF_SIGNED", "TRUE");
  config.RemoveValue("SERVER");
  EXPECT_EQ(registrator.GetRegistrationMode(), None);
  EXPECT_TRUE(registrator.UseSelfSignedCertificates());
  EXPECT_EQ(registrator.ResolveServer(), std::nullopt);
  // permid.cfg is not created by reading.
  EXPECT_FALSE(registrator.RemoveLocalCacheCredentials());
  EXPECT_FALSE(std::filesystem::exists(Folder() / "permid.cfg"));
}

TEST_F(RegistratorTest, ConfiguredNeedsServerPortGuidAndAPermIdOutsideApplianceMode) {
  struct Case {
    const char* config;
    const char* permId;  // nullptr: no permid.cfg
    bool configured;
  };
  const Case cases[] = {
      {"SERVER=h\nPORT=1\nGUID=g\n", nullptr, true},  // appliance mode
      {"SERVER=h\nPORT=1\n", nullptr, false},
      {"SERVER=h\nGUID=g\n", nullptr, false},
      {"SERVER=h\nPORT=1\nGUID=\n", nullptr, false},
      {"SERVER=h\nPORT=1\nGUID=g\nREGID=r\n", nullptr, false},  // direct-to-cloud without a PERMID
      {"SERVER=h\nPORT=1\nGUID=g\nREGID=r\n", "", false},
      {"SERVER=h\nPORT=1\nGUID=g\nREGID=r\n", "p", true},
      {"PORT=1\nGUID=g\n", "p", false},
  };
  for (const Case& c : cases) {
    CConfigFile::ReleaseAll();
    std::filesystem::remove(Folder() / "permid.cfg");
    if (c.permId) std::ofstream(Folder() / "permid.cfg") << "PERMID=" << c.permId << "\n";
    Registrator registrator(Config(c.config));
    EXPECT_EQ(registrator.IsConfigured(), c.configured) << c.config << " / " << (c.permId ? c.permId : "none");
  }
}

// A permid.cfg that is a second name of another file cannot be restricted in place: it is replaced by
// a restricted copy, committed whole, and the other name keeps its bytes and mode. When the copy cannot
// reach the disk, permid.cfg stays as it was and no PERMID is stored in a file others can read.
TEST_F(RegistratorTest, ASecureFileWithASecondNameIsReplacedByARestrictedCopy) {
  const std::filesystem::path secure = Folder() / "permid.cfg";
  const std::filesystem::path other = Folder() / "other-name.cfg";
  const std::string bytes = "PERMID=p-1\n# kept\n";
  struct stat status {};
  for (const bool syncFails : {true, false}) {
    SCOPED_TRACE(syncFails ? "the copy's flush fails" : "the copy reaches the disk");
    CConfigFile::ReleaseAll();
    std::filesystem::remove(secure);
    std::filesystem::remove(other);
    testbed::WriteAll(secure, bytes);
    ASSERT_EQ(chmod(secure.c_str(), 0644), 0);
    ASSERT_EQ(link(secure.c_str(), other.c_str()), 0);
    {
      winsim::FaultyFileSystem faulty;
      winsim::ScopedFileSystem scope(faulty);
      if (syncFails) faulty.FailEvery(winsim::FileCall::sync, EIO, "permid.cfg.tmp");
      {
        Registrator registrator(Config("SERVER=h\nPORT=1\nGUID=g\nREGID=r\n"));
        EXPECT_EQ(registrator.GetPermId(), "p-1");
        EXPECT_EQ(registrator.SetPermId("p-2"), !syncFails);
      }
      CConfigFile::ReleaseAll();  // the files were opened through `faulty`
    }
    EXPECT_EQ(testbed::ReadAll(other), bytes);
    ASSERT_EQ(stat(other.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(secure.c_str(), &status), 0);
    if (syncFails) {
      EXPECT_EQ(testbed::ReadAll(secure), bytes);
      EXPECT_EQ(status.st_nlink, 2u);
      EXPECT_NE(LogText().find("permid.cfg cannot be restricted to administrators."), std::string::npos);
    } else {
      EXPECT_EQ(status.st_mode & 07777, 0600u);
      EXPECT_EQ(status.st_nlink, 1u);
      EXPECT_NE(testbed::ReadAll(secure).find("PERMID=p-2"), std::string::npos);
    }
    for (const auto& entry : std::filesystem::directory_iterator(Folder()))
      EXPECT_EQ(entry.path().filename().string().find("permid.cfg."), std::string::npos) << entry.path();
  }
  std::filesystem::remove(other);
}

TEST_F(RegistratorTest, LogSearchTakesTheFirstFileWithAValidAddress) {
  CConfigFile& config = Config("REGID=r1\nAUTH_URL=http://127.0.0.1:1/auth/tokens\n");
  const std::string prefix = "2026-01-01 00:00:00.000 [T:00000001]     INFO:     SERVER: ";
  std::ofstream(Folder() / "rezeze.0.log") << prefix << "bad host!\r\n";
  std::ofstream(Folder() / "rezeze.1.log") << prefix << "first.test\r\n" << prefix << "last.test\r\n";
  std::ofstream(Folder() / "rezeze.2.log") << prefix << "later.test\r\n";
  Registrator registrator(config);
  EXPECT_EQ(registrator.ResolveServer(), "last.test");
  const std::string cfg = testbed::ReadAll(Folder() / "rezeze.cfg");
  EXPECT_NE(cfg.find("SERVER=last.test"), std::string::npos);
  EXPECT_EQ(cfg.find("REGID"), std::string::npos);
}

TEST(ServerAddressTest, OnlyHostNamesAndAddressesAreValid) {
  for (const char* good : {"appliance.test", "10.0.0.1", "::1", "a-b.c"}) EXPECT_TRUE(IsValidServerAddress(good)) << good;
  for (const char* bad : {"", "a..b", "-a.test", "host name", "a.test\r\nX", "a.test:9090"}) {
    EXPECT_FALSE(IsValidServerAddress(bad)) << bad;
  }
}

}  // namespace
