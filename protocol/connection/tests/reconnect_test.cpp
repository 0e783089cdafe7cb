#include <thrift/transport/TTransportException.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conn_test_support.h"

namespace {

using conn_test::ConnTest;
using namespace std::chrono_literals;

class ReconnectTest : public ConnTest {
 protected:
  // A client with `attempts`, whose waits are recorded and never slept.
  CSafeClient<BackupManagerClientEx> Client(int attempts, int timeoutSeconds = 0) {
    auto holder = Settings(appliance_->ManagerPort());
    ConnectionSettings settings = *holder->Get();
    settings.allowedRetries = attempts;
    settings.SetSocketTimeout(timeoutSeconds);
    holder->Set(settings);
    return CreateBackupManagerSafeClient(holder, [this](std::uint32_t ms) {
      if (ms > 0) waits_.push_back(ms);  // the 0 ms stop checks are not waits
      return false;
    });
  }
  std::vector<std::uint32_t> waits_;
};

TEST_F(ReconnectTest, DroppedConnectionIsRestoredAndTheCallRepeated) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  CSafeClient<BackupManagerClientEx> handle = Client(64);
  ASSERT_TRUE(handle);
  appliance.SetDropAfter(3);  // the ping proof was call 1 on the first connection
  ClientLock<BackupManagerClientEx> client(handle);
  EXPECT_EQ(client->ping("a"), "a");
  EXPECT_EQ(client->ping("b"), "b");
  EXPECT_EQ(client->getUuid(), appliance.WithState([](testbed::ManagerState& s) { return s.uuid; }));
  EXPECT_EQ(client->AttemptsLeft(), 63u);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Failed to call thrift "), 1u);
  EXPECT_EQ(Count(log, "Trying to restore remote connection. Attempts left: 64."), 1u);
  EXPECT_EQ(Count(log, "Successful reconnect"), 1u);
  EXPECT_EQ(appliance.Calls("getUuid"), 1u);  // the dropped one was never read
}

struct BudgetCase {
  int attempts;
  std::vector<std::string> lines;  // in order
  std::size_t waits;
};

// The lines of `attempts` failed reconnects to a server that is down, then the exhausted line.
std::vector<std::string> DownServerLines(int attempts) {
  std::vector<std::string> lines;
  for (int left = attempts; left > 0; --left) {
    lines.push_back("Trying to restore remote connection. Attempts left: " + std::to_string(left) + ".");
    lines.push_back("Failed to restore connection: ");
  }
  lines.push_back("Attempts to stabilize the connection have been exhausted.");
  return lines;
}

TEST_F(ReconnectTest, AttemptBudgetBoundsTheReconnects) {
  const BudgetCase cases[] = {
      {0, {"Attempts to stabilize the connection have been exhausted."}, 0},
      {2,
       {"Trying to restore remote connection. Attempts left: 2.", "Failed to restore connection: ",
        "Trying to restore remote connection. Attempts left: 1.", "Failed to restore connection: ",
        "Attempts to stabilize the connection have been exhausted."},
       2},
      {64, DownServerLines(64), 64},
  };
  for (const BudgetCase& c : cases) {
    StartAppliance();
    waits_.clear();
    std::size_t logStart = LogText().size();
    CSafeClient<BackupManagerClientEx> handle = Client(c.attempts);
    ASSERT_TRUE(handle);
    appliance_->Script("checkin", testbed::Reaction::Close());
    appliance_->SetDown(true);
    ClientLock<BackupManagerClientEx> client(handle);
    EXPECT_THROW(client->checkin(), apache::thrift::transport::TTransportException);
    const std::string log = LogText().substr(logStart);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = log.find(line, at);
      ASSERT_NE(at, std::string::npos) << c.attempts << ": " << line << "\n" << log;
    }
    EXPECT_EQ(Count(log, "Trying to restore"), static_cast<std::size_t>(c.attempts));
    EXPECT_EQ(waits_, std::vector<std::uint32_t>(c.waits, 10'000u)) << c.attempts;
    EXPECT_EQ(client->AttemptsLeft(), 0u);
    appliance_->Stop();
  }
}

TEST_F(ReconnectTest, ExceptionRepliesReachTheCallerWithoutReconnect) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  CSafeClient<BackupManagerClientEx> handle = Client(5);
  appliance.Script("checkin", testbed::Reaction::Invalid(5, "secret-perm-value"));
  appliance.Script("getParamsJSON", testbed::Reaction::UnknownMethod());
  ClientLock<BackupManagerClientEx> client(handle);
  client->SetPerm("secret-perm-value");
  EXPECT_THROW(client->checkin(), rezeze::InvalidOperation);
  EXPECT_THROW(client->getParamsJSON(), apache::thrift::TApplicationException);
  EXPECT_EQ(client->AttemptsLeft(), 5u);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "Failed to call thrift "), 2u);
  EXPECT_EQ(log.find("secret-perm-value"), std::string::npos);
}

TEST_F(ReconnectTest, StopDuringTheReconnectWaitEndsIt) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  auto holder = Settings(appliance.ManagerPort());
  ConnectionSettings settings = *holder->Get();
  settings.allowedRetries = 64;
  holder->Set(settings);
  CSafeClient<BackupManagerClientEx> handle = CreateBackupManagerSafeClient(
      holder, [stop](std::uint32_t ms) { return stop.Wait(ms) == winsim::kWaitObject0; });
  ASSERT_TRUE(handle);
  appliance.Script("checkin", testbed::Reaction::Close());
  appliance.SetDown(true);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.Set();
  });
  ClientLock<BackupManagerClientEx> client(handle);
  EXPECT_THROW(client->checkin(), apache::thrift::transport::TTransportException);
  stopper.join();
  EXPECT_EQ(Count(LogText(), "Trying to restore"), 1u);
  EXPECT_EQ(client->AttemptsLeft(), 63u);
}

long ReceiveTimeout(BackupManagerClientEx& client) {
  timeval value{};
  socklen_t size = sizeof value;
  getsockopt(client.Socket()->getSocketFD(), SOL_SOCKET, SO_RCVTIMEO, &value, &size);
  return value.tv_sec;
}

TEST_F(ReconnectTest, LongCallsRaiseTheTimeoutOnlyForTheirDuration) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  CSafeClient<BackupManagerClientEx> handle = Client(5, 300);
  ClientLock<BackupManagerClientEx> client(handle);
  // Dropped mid-call: the repeat runs on a new socket, which must carry the long time-out too.
  appliance.Script("backupCompleteCheck", testbed::Reaction::Close());
  std::atomic<long> during{-1};
  std::thread probe([&] {
    appliance.WaitForCalls("backupCompleteCheck", 2, 5s);
    during = ReceiveTimeout(*client.get());
  });
  appliance.Script("backupCompleteCheck", testbed::Reaction::Delay(500));
  EXPECT_TRUE(client->backupCompleteCheck());
  probe.join();
  EXPECT_EQ(during.load(), 1500);
  EXPECT_EQ(ReceiveTimeout(*client.get()), 300);
  appliance.Script("backupComplete2", testbed::Reaction::UnknownMethod());
  EXPECT_THROW(client->backupComplete2(true, "r"), apache::thrift::TApplicationException);
  EXPECT_EQ(ReceiveTimeout(*client.get()), 300);
}

TEST_F(ReconnectTest, IdentityTextsAreFilledIn) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  CSafeClient<BackupManagerClientEx> handle = Client(0);
  ClientLock<BackupManagerClientEx> client(handle);
  client->SetUuid("u-1");
  client->SetReg("r-1");
  client->SetPerm("p-1");
  client->registerProtectedSystem(rezeze::ProtectedSystem());
  client->sendVolumeAlerts({}, {}, {});
  client->backupComplete2(true, "done");
  client->sendAgentConfiguration({});
  client->getClusterInfo("");
  client->getClusterInfo();
  const std::vector<testbed::JournalEntry> journal = appliance.Journal();
  auto find = [&](const std::string& method, int nth = 0) {
    for (const testbed::JournalEntry& e : journal) {
      if (e.method == method && nth-- == 0) return e;
    }
    ADD_FAILURE() << method;
    return testbed::JournalEntry{};
  };
  const testbed::JournalEntry reg = find("registerProtectedSystem");
  EXPECT_EQ(reg.Arg("reg"), "r-1");
  EXPECT_EQ(reg.Arg("password"), "r-1");
  EXPECT_EQ(reg.Arg("username"), "");
  EXPECT_EQ(find("sendVolumeAlerts").Arg("backupComplete"), "1");
  EXPECT_EQ(find("sendVolumeAlerts").Arg("perm"), "p-1");
  EXPECT_EQ(find("backupComplete2").Arg("rollback"), "0");
  EXPECT_EQ(find("sendAgentConfiguration").Arg("config_str"), "");
  EXPECT_EQ(find("getClusterInfo", 0).Arg("uuid"), "");
  EXPECT_EQ(find("getClusterInfo", 1).Arg("uuid"), "u-1");
}

}  // namespace
