#include <chrono>
#include <thread>

#include "conn_keep_alive.h"
#include "conn_test_support.h"

namespace {

using conn_test::ConnTest;
using namespace std::chrono_literals;

class KeepAliveTest : public ConnTest {
 protected:
  CSafeClient<BackupManagerClientEx> Client(int attempts = 2) { return ManagerClient(attempts); }
};

TEST_F(KeepAliveTest, PingsAtTheIntervalUntilStopped) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  CSafeClient<BackupManagerClientEx> client = Client();
  ASSERT_TRUE(client);
  {
    CConnKeepAlive pinger(nullptr, client, 1);
    pinger.Start();
    pinger.Start();  // no second thread
    EXPECT_TRUE(appliance.WaitForCalls("ping", 1 + 2, 5s));
    pinger.Stop();
    const size_t pings = appliance.Calls("ping");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(appliance.Calls("ping"), pings);
    EXPECT_LE(pings, 1u + 3u);  // one proof and at most one ping per elapsed second
  }
  EXPECT_EQ(LogText().find("CConnKeepAlive::Stop"), std::string::npos);
}

TEST_F(KeepAliveTest, CallerStopEndsThePingerBeforeAnyPing) {
  StartAppliance();
  CSafeClient<BackupManagerClientEx> client = Client();
  winsim::Event stop(winsim::Event::ResetMode::kManual, true);
  CConnKeepAlive pinger(&stop, client, 1);
  pinger.Start();
  std::this_thread::sleep_for(1200ms);
  pinger.Stop();
  EXPECT_EQ(appliance_->Calls("ping"), 1u);  // the proof only
  EXPECT_EQ(LogText().find("CConnKeepAlive::Stop"), std::string::npos);
  // Never started: nothing to wait for.
  CConnKeepAlive idle(&stop, client, 240);
}

TEST_F(KeepAliveTest, StopWhileAnotherThreadHoldsTheLockEndsAtOnce) {
  StartAppliance();
  CSafeClient<BackupManagerClientEx> client = Client();
  CConnKeepAlive pinger(nullptr, client, 1);
  pinger.Start();
  {
    ClientLock<BackupManagerClientEx> held(client);
    std::this_thread::sleep_for(1500ms);  // the pinger now waits for the lock
    const auto start = std::chrono::steady_clock::now();
    pinger.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(held->ping("main"), "main");
  }
  EXPECT_EQ(LogText().find("CConnKeepAlive::Stop"), std::string::npos);
}

TEST_F(KeepAliveTest, PingerGivenUpOnLeavesAConnectionThatReconnects) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  CSafeClient<BackupManagerClientEx> client = Client();
  appliance.Script("ping", testbed::Reaction::Delay(1500));
  CConnKeepAlive pinger(nullptr, client, 1);
  pinger.SetStopWaitForTesting(100);
  pinger.Start();
  ASSERT_TRUE(appliance.WaitForCalls("ping", 2, 5s));  // the pinger is inside its slow ping
  pinger.Stop();
  EXPECT_NE(LogText().find("CConnKeepAlive::Stop: WaitForSingleObject returned 258."), std::string::npos);
  ClientLock<BackupManagerClientEx> held(client);  // waits for the abandoned ping to end
  EXPECT_EQ(held->getUuid(), appliance.WithState([](testbed::ManagerState& s) { return s.uuid; }));
  EXPECT_NE(LogText().find("Successful reconnect"), std::string::npos);
}

TEST_F(KeepAliveTest, TransportFailuresKeepThePingerGoing) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  CSafeClient<BackupManagerClientEx> client = Client(0);  // no reconnect: the ping throws
  appliance.Script("ping", testbed::Reaction::Close());
  CConnKeepAlive pinger(nullptr, client, 1);
  pinger.Start();
  ASSERT_TRUE(appliance.WaitForCalls("ping", 2, 5s));
  std::this_thread::sleep_for(1500ms);
  pinger.Stop();
  const std::string log = LogText();
  EXPECT_GE(Count(log, "ThreadPing: ping TException: "), 2u);  // the loop went on after the first
  EXPECT_EQ(log.find("CConnKeepAlive::ThreadPing: "), std::string::npos);
}

}  // namespace
