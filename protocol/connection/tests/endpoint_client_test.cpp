// The management service's client against the appliance stand-in's EndpointManager on its fixed port
// 9079 of a loopback address of this test's own, over TLS with the host check.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conn_test_support.h"
#include "record_text.h"
#include "test_pki.h"
#include "testbed/files/whole_file.h"

namespace {

using conn_test::ConnTest;
using conn_test::SocketOption;
using conn_test::TimeoutSeconds;
using Kind = testbed::SubjectAltName::Kind;

constexpr char kAddress[] = "127.0.0.2";  // the resource lock of this test names it

class EndpointClientTest : public ConnTest {
 protected:
  // The stand-in's management service on kAddress:9079. "ip": a certificate for the address from
  // the trusted CA; "wrong-host": one for another name from that CA; "untrusted": one for the address
  // from a CA the client does not trust.
  testbed::ApplianceStandIn& StartEndpoint(const std::string& certificate = "ip") {
    const testbed::TestPki pki = testbed::TestPki::Create(Folder() / "pki");
    const testbed::TestKeyCert otherCa = testbed::TestKeyCert::SelfSigned({.commonName = "Other CA", .isCa = true});
    const bool forAddress = certificate != "wrong-host";
    testbed::TestKeyCert leaf = testbed::TestKeyCert::IssuedBy(
        certificate == "untrusted" ? otherCa : pki.ca,
        {.altNames = {forAddress ? testbed::SubjectAltName{Kind::Ip, kAddress}
                                 : testbed::SubjectAltName{Kind::Dns, "wrong-host.invalid"}}});
    leaf.Write(Folder() / "endpoint.pem", Folder() / "endpoint.key");
    testbed::ApplianceStandIn& appliance =
        StartAppliance({.stateDir = Folder() / "appliance", .address = kAddress, .certFile = Folder() / "endpoint.pem",
                        .keyFile = Folder() / "endpoint.key", .endpointPort = kEndpointManagerPort,
                        .journalFile = Folder() / "appliance" / "journal.jsonl"});
    std::filesystem::copy_file(pki.caCert, Folder() / "certs" / "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    return appliance;
  }

  static ConnectionSettings Endpoint(int port = kEndpointManagerPort) {
    std::optional<ConnectionSettings> settings = MakeConnectionSettings(kAddress, port, false);
    EXPECT_TRUE(settings);
    return *settings;
  }
};

TEST_F(EndpointClientTest, OnlyTheManagementPortIsTried) {
  testbed::ApplianceStandIn& appliance = StartEndpoint();
  EXPECT_EQ(Endpoint(9078).CreateEndpointManagerClient(), nullptr);
  EXPECT_EQ(Count(LogText(), "   ERROR: Invalid port configured: 9078\r\n"), 1u);
  EXPECT_TRUE(appliance.Journal().empty());  // no connection was made
  EXPECT_NE(Endpoint().CreateEndpointManagerClient(), nullptr);
  EXPECT_EQ(appliance.Calls("ping"), 1u);
}

// Items queued for a uuid come with its next poll; a result is recorded whole (the journal shows
// it with the password and the archive hidden); the stand-in's scripted answers (false, a refusal,
// a dropped connection) reach the caller.
TEST_F(EndpointClientTest, ItemsAndResultsTravelBothWays) {
  testbed::ApplianceStandIn& appliance = StartEndpoint();
  rezeze::WORK_ITEM update;
  update.job_type = rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
  update.job_uuid = "job-1";
  update.params = {{"--local-cache-password", "s3cret"}, {"--server", "h"}};
  rezeze::WORK_ITEM unnamed;
  unnamed.job_type = static_cast<rezeze::WorkItemType::type>(3);
  unnamed.job_uuid = "job-2";
  appliance.WithState([&](testbed::ManagerState& s) { s.workItems["g"] = {update, unnamed}; });

  std::shared_ptr<rezeze::EndpointManagerClient> client = Endpoint().CreateEndpointManagerClient();
  ASSERT_NE(client, nullptr);
  std::vector<rezeze::WORK_ITEM> items;
  client->get_work_items(items, "perm-1", "g");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], update);
  EXPECT_EQ(items[1].job_type, 3);
  client->get_work_items(items, "perm-1", "g");
  EXPECT_TRUE(items.empty());

  rezeze::WORK_ITEM_RESULT result;
  result.job_type = update.job_type;
  result.job_uuid = update.job_uuid;
  result.params = update.params;
  result.stream_data = std::string(2 * 1024 * 1024, 'z');  // far above a block: a whole result archive
  result.stream_length = static_cast<std::int64_t>(result.stream_data.size());
  result.report = result.info_msg = "Config updated.";
  EXPECT_TRUE(client->complete_work_item("perm-1", "job-1", result));
  appliance.Script("complete_work_item", testbed::Reaction::Value("false"));
  EXPECT_FALSE(client->complete_work_item("perm-1", "job-1", result));
  appliance.Script("get_work_items", testbed::Reaction::Invalid(4, "unknown system"));
  try {
    client->get_work_items(items, "perm-1", "g");
    ADD_FAILURE() << "no InvalidOperation";
  } catch (const rezeze::InvalidOperation& e) {
    EXPECT_EQ(e.What, 4);
    EXPECT_EQ(e.Why, "unknown system");
  }

  appliance.Script("complete_work_item", testbed::Reaction::Close());
  EXPECT_THROW(client->complete_work_item("perm-1", "job-1", result), apache::thrift::transport::TTransportException);

  EXPECT_EQ(appliance.WithState([](testbed::ManagerState& s) { return s.completedItems; }),
            (std::vector<rezeze::WORK_ITEM_RESULT>{result, result, result}));
  const std::vector<testbed::JournalEntry> journal = appliance.Journal();
  ASSERT_EQ(journal.size(), 7u);  // ping, two polls, two reports, the refused poll, the dropped report
  EXPECT_EQ(journal[1].service, "EndpointManager");
  EXPECT_EQ(journal[1].Arg("uuid"), "g");
  EXPECT_EQ(journal[1].Arg("perm"), "perm-1");
  EXPECT_EQ(journal[3].Arg("job_uuid"), "job-1");
  EXPECT_EQ(journal[3].Arg("result"), rezeze::DescribeWorkItemResult(result));
  EXPECT_EQ(journal[3].connection, journal[1].connection);
  const std::string file = testbed::ReadAll(Folder() / "appliance" / "journal.jsonl");
  EXPECT_NE(file.find("--local-cache-password: redacted"), std::string::npos);
  EXPECT_NE(file.find("stream_data=<2097152 bytes>"), std::string::npos);
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_EQ(file.find("perm-1"), std::string::npos);
}

TEST_F(EndpointClientTest, AWrongPingAnswerGivesNoClient) {
  testbed::ApplianceStandIn& appliance = StartEndpoint();
  appliance.WithState([](testbed::ManagerState& s) { s.pingAnswer = "Pong"; });
  EXPECT_EQ(Endpoint().CreateEndpointManagerClient(), nullptr);
  EXPECT_EQ(Count(LogText(), "   ERROR: Endpoint Manager ping error. (ping=Ping, pong=Pong\r\n"), 1u);
}

TEST_F(EndpointClientTest, AnUntrustedCertificateOrAnotherHostGivesNoClient) {
  for (const char* certificate : {"untrusted", "wrong-host"}) {
    SCOPED_TRACE(certificate);
    const std::size_t warnings = Count(LogText(), "    WARN: Endpoint Manager TException: ");
    testbed::ApplianceStandIn& appliance = StartEndpoint(certificate);
    EXPECT_EQ(Endpoint().CreateEndpointManagerClient(), nullptr);
    EXPECT_EQ(Count(LogText(), "    WARN: Endpoint Manager TException: "), warnings + 1);
    EXPECT_EQ(appliance.Calls("ping"), 0u);
    appliance.Stop();
  }
}

// An appliance that accepts and then says nothing cannot hold the caller: without a configured
// time-out the default one ends the attempt, and a configured one does too.
TEST_F(EndpointClientTest, ASilentApplianceIsLeftAtTheTimeOut) {
  testbed::ApplianceStandIn& appliance = StartEndpoint();
  appliance.SetSilent(true);
  ConnectionSettings byDefault = Endpoint();
  byDefault.endpointIoTimeoutMs = 300;
  EXPECT_EQ(byDefault.CreateEndpointManagerClient(), nullptr);
  ConnectionSettings configured = Endpoint();
  configured.SetSocketTimeout(1);
  EXPECT_EQ(configured.CreateEndpointManagerClient(), nullptr);
  EXPECT_EQ(Count(LogText(), "    WARN: Endpoint Manager TException: "), 2u);
}

TEST_F(EndpointClientTest, TheSocketCarriesKeepAliveAndTheConfiguredOrDefaultTimeOut) {
  StartEndpoint();
  ConnectionSettings settings = Endpoint();
  settings.SetSocketTimeout(30);
  for (long expected : {30L, 300L}) {
    std::shared_ptr<apache::thrift::transport::TSSLSocket> socket =
        settings.socketFactory->createSocket(settings.host, settings.port);
    std::shared_ptr<rezeze::EndpointManagerClient> client = settings.OpenEndpointManagerClient(socket);
    ASSERT_TRUE(EndpointPingCheck(*client));
    const int fd = socket->getSocketFD();
    EXPECT_EQ(TimeoutSeconds(fd, SO_RCVTIMEO), expected);
    EXPECT_EQ(TimeoutSeconds(fd, SO_SNDTIMEO), expected);
    EXPECT_EQ(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 60);
    settings.SetSocketTimeout(0);  // clears the setting: the default applies again
    EXPECT_FALSE(settings.socketTimeout);
  }
}

}  // namespace
