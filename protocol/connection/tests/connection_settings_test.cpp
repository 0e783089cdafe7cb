#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "conn_test_support.h"
#include "test_pki.h"

namespace {

using apache::thrift::transport::AccessManager;
using conn_test::ConnTest;
using conn_test::SocketOption;
using conn_test::TimeoutSeconds;

// One row of the name table: expected goes to the constructor as the host the agent wants,
// certName is the name a certificate offers.
struct HostCase {
  const char* expected;
  const char* certName;
  AccessManager::Decision verdict;
};

TEST(CheckHostAccessManagerTest, NamesAdmitOnlyOnLabelBoundaries) {
  const HostCase cases[] = {
      {"a.example.test", "a.example.test", AccessManager::ALLOW},
      {"a.example.test", "*.example.test", AccessManager::ALLOW},
      {"a.example.test", "example.test", AccessManager::ALLOW},
      {"b.a.example.test", "*.example.test", AccessManager::ALLOW},
      {"a.example.test", "other.test", AccessManager::SKIP},
      {"appliance.test", "*", AccessManager::SKIP},
      {"appliance.test", "x*", AccessManager::SKIP},
      {"appliance.test", "a*b*.test", AccessManager::SKIP},
      {"appliance.test", "t", AccessManager::SKIP},
      {"appliance.test", "test", AccessManager::ALLOW},
      {"appliance.test", "ance.test", AccessManager::SKIP},
      {"appliance.test", "*.appliance.test", AccessManager::SKIP},
      {"appliance.test", "", AccessManager::SKIP},
      {"127.0.0.1", "127.0.0.1", AccessManager::ALLOW},
      {"127.0.0.1", "0.0.1", AccessManager::SKIP},
      {"127.0.0.1", "*.0.0.1", AccessManager::SKIP},
      {"", "anything", AccessManager::ALLOW},
      // Host names ignore ASCII case in the entry, the certificate's name and the wildcard's suffix.
      {"a.example.test", "A.EXAMPLE.TEST", AccessManager::ALLOW},
      {"A.Example.Test", "a.example.test", AccessManager::ALLOW},
      {"a.example.test", "*.Example.TEST", AccessManager::ALLOW},
      {"B.A.EXAMPLE.TEST", "example.test", AccessManager::ALLOW},
      {"Appliance.Test", "*.appliance.test", AccessManager::SKIP},
  };
  for (const HostCase& c : cases) {
    CheckHostAccessManager check(c.expected);
    // The host argument matches no name in the table, so an ALLOW can come only from the
    // constructor's value. The length is passed because the name is given as pointer and size.
    EXPECT_EQ(check.verify("ignored", c.certName, static_cast<int>(strlen(c.certName))), c.verdict)
        << c.expected << " / " << c.certName;
  }
}

// Thrift asks about the peer address first and stops there on ALLOW or DENY. SKIP leaves the
// decision to the names and addresses in the certificate.
TEST(CheckHostAccessManagerTest, AddressFormsAllowOnlyWhatTheyMust) {
  sockaddr_storage peer{};
  EXPECT_EQ(CheckHostAccessManager("").verify(peer), AccessManager::ALLOW);
  EXPECT_EQ(CheckHostAccessManager("localhost").verify(peer), AccessManager::SKIP);

  unsigned char loopback[4];
  inet_pton(AF_INET, "127.0.0.1", loopback);
  const char* bytes = reinterpret_cast<const char*>(loopback);
  EXPECT_EQ(CheckHostAccessManager("127.0.0.1").verify(peer, bytes, 4), AccessManager::ALLOW);
  // A different address gives SKIP rather than DENY, so that the remaining entries of the
  // certificate still get their turn.
  EXPECT_EQ(CheckHostAccessManager("127.0.0.2").verify(peer, bytes, 4), AccessManager::SKIP);
  EXPECT_EQ(CheckHostAccessManager("localhost").verify(peer, bytes, 4), AccessManager::SKIP);
}

class CertificateFolderTest : public ConnTest {};

TEST_F(CertificateFolderTest, OnlyRegularPemFilesOfTheFolderItselfAreLoaded) {
  const std::filesystem::path folder = Folder() / "table";
  // One call creates both the folder and a subfolder named y.pem. The loader must pass over it
  // although its name fits, and must not descend to inner.pem, whose content is no certificate.
  std::filesystem::create_directories(folder / "y.pem");
  const testbed::TestPki pki = testbed::TestPki::Create(Folder() / "pki");
  std::filesystem::copy_file(pki.caCert, folder / "x.pem");
  // Anything but the .pem file is not a certificate: loading it would fail the factory.
  for (const char* name : {"x.PEM", "x.crt", "y.pem/inner.pem"}) std::ofstream(folder / name) << "not a certificate";
  apache::thrift::transport::TSSLSocketFactory factory;
  EXPECT_TRUE(LoadTrustedCertificatesFromDirectory(folder.string(), factory, false));

  // The same text under a .pem name is now picked up, which shows that the files above were left
  // out by name or place and not because their content was tolerated. The log has to name the
  // file, or an operator could not tell which one to replace.
  std::ofstream(folder / "broken.pem") << "not a certificate";
  EXPECT_THROW(LoadTrustedCertificatesFromDirectory(folder.string(), factory, false), std::exception);
  EXPECT_NE(LogText().find("broken.pem"), std::string::npos);
}

TEST_F(CertificateFolderTest, MissingAndEmptyFoldersAreReported) {
  const std::string missing = (Folder() / "missing").string();
  EXPECT_FALSE(CheckCertificateDirectory(missing, false));
  EXPECT_NE(LogText().find("Certificate directory " + missing + " not found."), std::string::npos);

  const std::filesystem::path empty = Folder() / "empty";
  std::filesystem::create_directories(empty);
  // The second argument decides whether an empty folder is a failure: with false it passes, with
  // true it is reported. A missing folder fails even with false.
  EXPECT_TRUE(CheckCertificateDirectory(empty.string(), false));
  EXPECT_FALSE(CheckCertificateDirectory(empty.string(), true));
  EXPECT_NE(LogText().find("Certificate directory " + empty.string() + " does not contain any certificates."),
            std::string::npos);
  // A missing certs folder still gives a factory (which then trusts nothing).
  EXPECT_TRUE(MakeConnectionSettings("localhost", 9090, true).has_value());
}

class TlsConnectionTest : public ConnTest {};

TEST_F(TlsConnectionTest, OpenedSocketCarriesKeepAliveAndTimeouts) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  for (std::optional<int> timeout : {std::optional<int>(300), std::optional<int>()}) {
    // A new holder for each round keeps the 300 seconds of the first round out of the second,
    // which runs without a configured time-out.
    auto holder = Settings(appliance.ManagerPort());
    // This is a copy, so the changed time-out reaches the factory only through the Set below.
    ConnectionSettings settings = *holder->Get();
    if (timeout) settings.SetSocketTimeout(*timeout);
    holder->Set(settings);
    // The factory call returns a callable, and the last pair of parentheses runs it and opens the
    // connection. The result holds the socket, so it has to outlive the reads of fd.
    std::unique_ptr<BackupManagerClientEx::CreateParams> params =
        BackupManagerConnectionFactory(holder, kBackupManagerLabel)();
    ASSERT_TRUE(params);
    const int fd = params->socket->getSocketFD();
    EXPECT_EQ(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 60);
    // A socket time-out of 0 means waiting without limit. The second round therefore also shows
    // that no limit used while connecting stays on the open socket.
    EXPECT_EQ(TimeoutSeconds(fd, SO_RCVTIMEO), timeout.value_or(0));
    EXPECT_EQ(TimeoutSeconds(fd, SO_SNDTIMEO), timeout.value_or(0));
  }
}

TEST_F(TlsConnectionTest, PortsOutsideTheRangeAreRefusedWithoutConnecting) {
  StartAppliance();
  // The nearest ports on either side of the permitted range 9090-10000.
  for (int port : {9089, 10001}) {
    CSafeClient<BackupManagerClientEx> client = CreateBackupManagerSafeClient(Settings(port), nullptr);
    EXPECT_FALSE(client);
    EXPECT_NE(LogText().find("Invalid port configured: " + std::to_string(port)), std::string::npos);
  }
  EXPECT_TRUE(appliance_->Journal().empty());
}

struct FactoryErrorCase {
  const char* name;
  const char* host;        // nullptr: localhost at a port that refuses connections
  const char* certFolder;  // "trusted" (the stand-in's CA), "missing" or "empty"
  bool selfSignedMode;
  std::vector<std::string> lines;  // in order, after the row's start
};

TEST_F(TlsConnectionTest, ConnectionFactoryErrorsGiveNoClientAndTheirLines) {
  const std::string certs = (Folder() / "certs").string();
  const FactoryErrorCase cases[] = {
      {"refused port", nullptr, "trusted", false, {"Zuvuzi Zevarud TException: "}},
      // A documentation address: no route, or none within the connect time-out.
      {"unreachable host", "192.0.2.1", "trusted", false, {"Zuvuzi Zevarud TException: "}},
      {"missing certificate folder", "localhost", "missing", false,
       {"Certificate directory " + certs + " not found.", "Zuvuzi Zevarud TException: "}},
      {"empty self-signed folder", "localhost", "empty", true,
       {"Certificate directory " + certs + "/self-signed does not contain any certificates.",
        "Zuvuzi Zevarud TException: "}},
  };
  // Declared outside the loop so that the port stays reserved, and keeps refusing, through all
  // rows.
  conn_test::RefusingPort refusing;
  for (const FactoryErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Folder() / "certs");
    testbed::ApplianceStandIn& appliance = StartAppliance({}, c.selfSignedMode);
    // StartAppliance puts a CA into the folder, so the missing and empty states can be made only
    // after it has run.
    if (std::string(c.certFolder) != "trusted") {
      std::filesystem::remove_all(Folder() / "certs");
      if (std::string(c.certFolder) == "empty") std::filesystem::create_directories(Folder() / "certs" / "self-signed");
    }
    // The log keeps growing from row to row, and the rows share the TException line. Searching
    // from this offset keeps an earlier row's line from satisfying a later one.
    const std::size_t logStart = LogText().size();
    auto holder = std::make_shared<ConnectionSettingsHolder>();
    std::optional<ConnectionSettings> settings = MakeConnectionSettings(
        c.host ? c.host : "localhost", c.host ? appliance.ManagerPort() : refusing.port(), c.selfSignedMode);
    ASSERT_TRUE(settings);  // a factory without trust is still a factory
    // Bounds the unreachable host row, where the connection attempt may get no answer at all.
    settings->connectTimeoutMs = 300;
    holder->Set(std::move(settings));
    EXPECT_FALSE(CreateBackupManagerSafeClient(holder, nullptr));
    const std::string log = LogText().substr(logStart);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      // Each search starts where the last match began, which enforces the order. Two equal texts
      // in one row would match the same place, so a row lists different ones.
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
    }
    EXPECT_TRUE(appliance.Journal().empty());
    appliance.Stop();
  }
}

TEST_F(TlsConnectionTest, WrongPingAnswerGivesNoClient) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  // Creating a client includes a ping, so the answer must be changed before the client is made.
  appliance.WithState([](testbed::ManagerState& s) { s.pingAnswer = "pong"; });
  EXPECT_FALSE(CreateBackupManagerSafeClient(Settings(appliance.ManagerPort()), nullptr));
  EXPECT_NE(LogText().find("Zuvuzi Zevarud ping error. (ping=Ping, pong=pong\r\n"), std::string::npos);
}

struct TrustCase {
  const char* certificate;  // presented by the appliance
  bool selfSignedMode;
  bool connects;
};

// The self-signed certificate appears twice: it connects in self-signed mode and is refused in
// normal mode, where only an issuing CA counts.
TEST_F(TlsConnectionTest, TrustAndHostRulesDecideTheHandshake) {
  const TrustCase cases[] = {
      {"server", false, true},
      {"wrong-host", false, false},
      {"self-signed", true, true},
      {"self-signed", false, false},  // not issued by a trusted CA
  };
  for (const TrustCase& c : cases) {
    std::filesystem::remove_all(Folder() / "certs");
    StartAppliance({.stateDir = Folder() / ("appliance-" + std::string(c.certificate)), .certificate = c.certificate},
                   c.selfSignedMode);
    if (!c.selfSignedMode && std::string(c.certificate) == "self-signed") {
      // Trust only the CA, which did not issue the presented certificate.
      std::filesystem::remove_all(Folder() / "certs");
      std::filesystem::create_directories(Folder() / "certs");
      std::filesystem::copy_file(appliance_->Pki()->caCert, Folder() / "certs" / "ca.pem");
    }
    CSafeClient<BackupManagerClientEx> client =
        CreateBackupManagerSafeClient(Settings(appliance_->ManagerPort(), c.selfSignedMode), nullptr);
    EXPECT_EQ(static_cast<bool>(client), c.connects) << c.certificate << " self-signed mode " << c.selfSignedMode;
    appliance_->Stop();
  }
}

TEST_F(TlsConnectionTest, IpEntriesDoNotHideAPassingName) {
  const testbed::TestPki pki = testbed::TestPki::Create(Folder() / "pki");
  using Kind = testbed::SubjectAltName::Kind;
  testbed::TestKeyCert leaf = testbed::TestKeyCert::IssuedBy(
      pki.ca, {.commonName = "", .altNames = {{Kind::Ip, "127.0.0.9"}, {Kind::Dns, "localhost"}}});
  leaf.Write(Folder() / "leaf.pem", Folder() / "leaf.key");
  StartAppliance({.stateDir = Folder() / "appliance", .certFile = Folder() / "leaf.pem",
                  .keyFile = Folder() / "leaf.key"});
  // copy_file without an overwrite option throws if ca.pem already exists.
  std::filesystem::copy_file(pki.caCert, Folder() / "certs" / "ca.pem");
  EXPECT_TRUE(CreateBackupManagerSafeClient(Settings(appliance_->ManagerPort()), nullptr));
  // The address host is admitted by neither the DNS name nor a different address entry.
  EXPECT_FALSE(CreateBackupManagerSafeClient(Settings(appliance_->ManagerPort(), false, "127.0.0.1"), nullptr));
}

TEST_F(TlsConnectionTest, SilentPeerEndsWithinTheHandshakeTimeout) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  appliance.SetSilent(true);
  auto holder = Settings(appliance.ManagerPort());
  ConnectionSettings settings = *holder->Get();
  // The silent peer accepts the connection but never answers the handshake, so this limit is what
  // ends the attempt.
  settings.handshakeTimeoutMs = 300;
  holder->Set(settings);
  EXPECT_FALSE(CreateBackupManagerSafeClient(holder, nullptr));
  EXPECT_NE(LogText().find("Zuvuzi Zevarud TException: "), std::string::npos);
}

TEST_F(TlsConnectionTest, DataServiceClientWorksOverTheSameSettings) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  auto holder = Settings(appliance.AgentPort());
  std::shared_ptr<rezeze::BackupAgentIf> agent = holder->Get()->CreateBackupAgentClient();
  std::vector<std::string> methods;
  // A real call and its filled list show that the connection works, beyond the client object
  // merely existing.
  agent->getCompressionMethods(methods);
  EXPECT_FALSE(methods.empty());
}

}  // namespace
