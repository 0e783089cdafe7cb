// The stand-in's fault modes and raw replies, seen from the generated clients over TLS.
#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "appliance.h"
#include "script_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tls_client.h"

namespace testbed {
namespace {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appliance_ = std::make_unique<ApplianceStandIn>(ApplianceOptions{.stateDir = folder_.path()});
    appliance_->Start();
    ca_ = appliance_->Pki()->caCert.string();
  }
  ManagerConnection Manager(int timeoutMs = 20000) { return OpenManager(ca_, appliance_->ManagerPort(), timeoutMs); }

  const TempDir folder_{"faults"};  // outlives the stand-in, which writes into it until it stops
  std::unique_ptr<ApplianceStandIn> appliance_;
  std::string ca_;
};

// Malformed replies end in a protocol error on the client, which drops its connection at once.
TEST_F(FaultsTest, MalformedRepliesEndInAProtocolErrorAndDropTheConnection) {
  struct Case {
    const char* what;
    std::string raw;
  };
  const Case cases[] = {
      // getProtectedSystem's reply whose networkInterfaces list claims 268M records.
      {"a list header claiming 268M records",
       "80 01 00 02 00 00 00 12" + std::string(" 67 65 74 50 72 6F 74 65 63 74 65 64 53 79 73 74 65 6D") +
           " 00 00 00 00 0C 00 00 0F 00 09 0C 10 00 00 00"},
      // The reply of getProtectedSystems, one letter longer, followed by a real-looking body.
      {"a reply with another method's name",
       "80 01 00 02 00 00 00 13" + std::string(" 67 65 74 50 72 6F 74 65 63 74 65 64 53 79 73 74 65 6D 73") +
           " 00 00 00 00 0C 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    appliance_->Script("getProtectedSystem", Reaction::Raw(BytesFromHex(c.raw)));
    auto m = Manager();
    rezeze::ProtectedSystem system;
    EXPECT_THROW(m.client->getProtectedSystem(system, "p", "u"), TProtocolException);
    EXPECT_FALSE(m.transport->isOpen());
  }
}

TEST_F(FaultsTest, DropAfterClosesEachConnectionAtItsNextCall) {
  appliance_->SetDropAfter(2);
  auto m = Manager();
  EXPECT_TRUE(m.client->checkin("p", "u"));
  EXPECT_TRUE(m.client->checkin("p", "u"));
  EXPECT_THROW(m.client->checkin("p", "u"), TTransportException);
  auto again = Manager();  // a new connection gets its own two calls
  EXPECT_TRUE(again.client->checkin("p", "u"));
  EXPECT_EQ(appliance_->Calls("checkin"), 3u);
}

TEST_F(FaultsTest, SilentAcceptsAndNeverAnswers) {
  appliance_->SetSilent(true);
  auto m = Manager(300);
  std::string pong;
  EXPECT_THROW(m.client->ping(pong, "Ping"), TTransportException);
  appliance_->SetSilent(false);
  auto again = Manager();
  again.client->ping(pong, "Ping");
  EXPECT_EQ(pong, "Ping");
}

TEST_F(FaultsTest, DownRefusesConnectionsUntilUpAgainOnTheSamePort) {
  int port = appliance_->ManagerPort();
  appliance_->SetDown(true);
  EXPECT_THROW(Manager(), TTransportException);
  appliance_->SetDown(false);
  EXPECT_EQ(appliance_->ManagerPort(), port);
  appliance_->WithState([](ManagerState& s) { s.pingAnswer = "Pong"; });
  auto m = Manager();
  std::string pong;
  m.client->ping(pong, "Ping");
  EXPECT_EQ(pong, "Pong");
}

TEST_F(FaultsTest, CloseAndDelayReactions) {
  appliance_->Script("getPendingJob", Reaction::Close());
  appliance_->Script("backupCompleteCheck", Reaction::Delay(200));
  auto m = Manager();
  rezeze::WorkMessage job;
  EXPECT_THROW(m.client->getPendingJob(job, "p", "u"), TTransportException);
  auto slow = Manager(5000);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.client->backupCompleteCheck("p", "u"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace testbed
