// The poller against the appliance stand-in's management service on 127.0.0.5:9079 (and a second
// stand-in on 127.0.0.6 for the migration), on a manual clock so each poll turn is one step.
#include "management/poller/appliance_poller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "test_pki.h"
#include "testbed/files/whole_file.h"
#include "testbed/wait/wait_until.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/process/run_command.h"
#include "winsim/clock/clock.h"
#include "winsim/paths/machine_root.h"
#include "winsim/sync/machine_event.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Type = rezeze::WorkItemType;

constexpr char kAddressA[] = "127.0.0.5";
constexpr char kAddressB[] = "127.0.0.6";
constexpr AppliancePollPeriods kPeriods{std::chrono::seconds(60), std::chrono::seconds(60)};

rezeze::WORK_ITEM Item(const std::string& uuid, Type::type type = Type::GET_REZEZE_CONFIG) {
  rezeze::WORK_ITEM item;
  item.job_type = type;
  item.job_uuid = uuid;
  return item;
}

std::unique_ptr<WorkItemCompleted> Result(const std::string& uuid, Type::type type = Type::GET_REZEZE_CONFIG) {
  auto result = std::make_unique<WorkItemCompleted>(Item(uuid, type));
  result->report = "done " + uuid;
  return result;
}

class AppliancePollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(log_.folder() / "certs" / "self-signed");
    Configure(kAddressA);
    context_->ReloadConfiguration();
    ASSERT_TRUE(context_->loaded());
  }
  void TearDown() override {
    context_->SignalStop();
    if (thread_) thread_.Wait(winsim::kInfinite);
  }

  // An appliance-mode configuration: SERVER, PORT and GUID, no PERMID.
  void Configure(const std::string& server) {
    testbed::WriteAll(log_.folder() / "rezeze.cfg", "SERVER=" + server + "\nPORT=9079\nGUID=g-1\n");
  }
  // The stand-in's certificates are made (and trusted) before it starts, so a connection description
  // built while nothing listened yet trusts it too.
  testbed::ApplianceStandIn& MakeAppliance(std::unique_ptr<testbed::ApplianceStandIn>& slot, const char* address) {
    const fs::path state = log_.folder() / (std::string("appliance-") + address);
    const testbed::TestPki pki = testbed::TestPki::Create(state / "pki");
    fs::copy_file(pki.caCert, log_.folder() / "certs" / "self-signed" / (std::string(address) + ".pem"),
                  fs::copy_options::overwrite_existing);
    slot = std::make_unique<testbed::ApplianceStandIn>(testbed::ApplianceOptions{
        .stateDir = state, .address = address, .certFile = pki.serverCert, .keyFile = pki.serverKey,
        .endpointPort = 9079});
    return *slot;
  }
  testbed::ApplianceStandIn& StartAppliance(std::unique_ptr<testbed::ApplianceStandIn>& slot, const char* address) {
    testbed::ApplianceStandIn& appliance = MakeAppliance(slot, address);
    appliance.Start();
    return appliance;
  }
  void StartPoller() {
    thread_ = poller_->Start();
    ASSERT_TRUE(thread_);
  }
  // One poll turn: the timer's due time is reached once the poller waits on it.
  void NextTurn() { ASSERT_TRUE(clock_.AdvanceToNextDeadline()); }
  // The appliance's calls, ping left out, as a text such as "complete get complete".
  static std::string Calls(const testbed::ApplianceStandIn& appliance) {
    std::string calls;
    for (const testbed::JournalEntry& entry : appliance.Journal()) {
      if (entry.method == "ping") continue;
      if (!calls.empty()) calls += ' ';
      calls += entry.method == "get_work_items" ? "get" : entry.method == "complete_work_item" ? "complete" : entry.method;
    }
    return calls;
  }
  std::vector<std::string> Queued() {
    std::vector<std::string> uuids;
    while (std::unique_ptr<WorkItem> item = context_->PopWorkItem()) uuids.push_back(item->job_uuid);
    return uuids;
  }

  testbed::LogCapture log_{kChannelManagement};
  winsim::ManualClock clock_;
  std::unique_ptr<testbed::ApplianceStandIn> a_, b_;
  std::unique_ptr<ManagementContext> context_ = std::make_unique<ManagementContext>();
  std::unique_ptr<CAppliance> poller_ = std::make_unique<CAppliance>(*context_, kPeriods);
  winsim::ThreadHandle thread_;
};

// A poll queues what is new; waiting results are reported oldest first before the next poll; true
// forgets the uuid so the appliance may hand it out again, false keeps it known and is not resent.
TEST_F(AppliancePollerTest, PollsQueueNewItemsAndResultsAreReportedOldestFirst) {
  testbed::ApplianceStandIn& appliance = StartAppliance(a_, kAddressA);
  ASSERT_TRUE(context_->QueueWorkItem(Item("known")));
  ASSERT_EQ(Queued(), std::vector<std::string>{"known"});
  appliance.WithState([](testbed::ManagerState& s) { s.workItems["g-1"] = {Item("x"), Item("known"), Item("y")}; });
  poller_->HandlePollTimer();
  EXPECT_EQ(log_.Count("INFO: Got work items from appliance: 3. \r\n"), 1u);
  EXPECT_EQ(Queued(), (std::vector<std::string>{"x", "y"}));
  ASSERT_FALSE(appliance.Journal().empty());
  EXPECT_EQ(appliance.Journal().back().Arg("uuid"), "g-1");

  appliance.Script("complete_work_item", testbed::Reaction::Value("true"));
  appliance.Script("complete_work_item", testbed::Reaction::Value("false"));
  context_->PostCompleted(Result("x"));
  context_->PostCompleted(Result("y"));
  StartPoller();
  ASSERT_TRUE(appliance.WaitForCalls("complete_work_item", 2, 60s));
  ASSERT_TRUE(testbed::WaitUntil([&] { return context_->PeekCompleted() == nullptr; }));
  EXPECT_EQ(Calls(appliance), "get complete complete");  // the poll timer has not fired
  const std::vector<rezeze::WORK_ITEM_RESULT> sent = appliance.WithState([](auto& s) { return s.completedItems; });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].job_uuid, "x");
  EXPECT_EQ(sent[0].report, "done x");
  EXPECT_EQ(sent[1].job_uuid, "y");
  EXPECT_EQ(log_.Count("INFO: Appliance returned True on completed item. \r\n"), 1u);
  EXPECT_EQ(log_.Count("INFO: Appliance returned False on completed item. \r\n"), 1u);

  appliance.WithState([](testbed::ManagerState& s) { s.workItems["g-1"] = {Item("x"), Item("y")}; });
  NextTurn();
  ASSERT_TRUE(appliance.WaitForCalls("get_work_items", 2, 60s));
  ASSERT_TRUE(testbed::WaitUntil([&] { return log_.Count("Got work items from appliance: 2.") == 1; }));
  EXPECT_EQ(Queued(), std::vector<std::string>{"x"});  // y is still known
  EXPECT_EQ(appliance.Calls("complete_work_item"), 2u);
}

// A refused result waits for the next poll turn: sent once per turn, after that turn's poll, and a
// script trigger set meanwhile is served.
TEST_F(AppliancePollerTest, ARefusedResultIsResentOncePerPollTurn) {
  testbed::ApplianceStandIn& appliance = StartAppliance(a_, kAddressA);
  appliance.Script("complete_work_item", testbed::Reaction::Invalid(7, "not now"));
  appliance.Script("complete_work_item", testbed::Reaction::Invalid(7, "not now"));
  const fs::path scriptFolder = winsim::DriveFolder('c') / "temp";
  fs::create_directories(scriptFolder);
  ::chmod(scriptFolder.c_str(), 0755);
  testbed::WriteAll(scriptFolder / "mgmt_script.txt", "#NEWITEM\n1\nscript-1\n--mode=full\n");
  ::chmod((scriptFolder / "mgmt_script.txt").c_str(), 0644);

  context_->PostCompleted(Result("r"));
  StartPoller();
  ASSERT_TRUE(appliance.WaitForCalls("complete_work_item", 1, 60s));
  ASSERT_TRUE(testbed::WaitUntil([&] { return poller_->holdingResults(); }));
  EXPECT_EQ(winsim::SetMachineEvent(kManagementEventTriggerName), winsim::kErrorSuccess);
  ASSERT_TRUE(testbed::WaitUntil([&] { return context_->GetQueueEvent()->Wait(0) == winsim::kWaitObject0; }));
  NextTurn();
  ASSERT_TRUE(appliance.WaitForCalls("complete_work_item", 2, 60s));
  NextTurn();
  ASSERT_TRUE(appliance.WaitForCalls("complete_work_item", 3, 60s));
  ASSERT_TRUE(testbed::WaitUntil([&] { return context_->PeekCompleted() == nullptr; }));
  EXPECT_EQ(Calls(appliance), "complete get complete get complete");
  EXPECT_EQ(log_.Count("WARN: CAppliance::HandleWorkItemCompleted: complete_work_item InvalidOperation: not now. (7) \r\n"),
            2u);
  EXPECT_EQ(log_.Count("Appliance returned True on completed item."), 1u);
  EXPECT_EQ(Queued(), std::vector<std::string>{"script-1"});
}

// A result waiting while nothing listens is tried once per poll turn; contact lost is logged (and the
// settings reloaded) once per loss.
TEST_F(AppliancePollerTest, AnUnreachableApplianceIsTriedOncePerTurnAndWarnedOncePerLoss) {
  testbed::ApplianceStandIn& appliance = MakeAppliance(a_, kAddressA);
  context_->PostCompleted(Result("r"));
  StartPoller();
  ASSERT_TRUE(testbed::WaitUntil([&] { return poller_->holdingResults(); }));
  NextTurn();  // the poll and the result: two more attempts
  ASSERT_TRUE(testbed::WaitUntil([&] { return log_.Count("Endpoint Manager TException") == 3; }));
  ASSERT_TRUE(testbed::WaitUntil([&] { return poller_->holdingResults() && clock_.Waiting() == 1; }));
  EXPECT_EQ(log_.Count("Endpoint Manager TException"), 3u);
  EXPECT_EQ(log_.Count("WARN: Could not contact appliance. \r\n"), 1u);
  EXPECT_FALSE(poller_->connected());

  appliance.Start();
  NextTurn();
  ASSERT_TRUE(appliance.WaitForCalls("complete_work_item", 1, 60s));
  ASSERT_TRUE(testbed::WaitUntil([&] { return context_->PeekCompleted() == nullptr; }));
  EXPECT_TRUE(poller_->connected());
  a_->Stop();
  a_.reset();
  NextTurn();
  ASSERT_TRUE(testbed::WaitUntil([&] { return log_.Count("WARN: Could not contact appliance. \r\n") == 2; }));
  NextTurn();
  ASSERT_TRUE(testbed::WaitUntil([&] { return log_.Count("Endpoint Manager TException") == 5; }));
  EXPECT_EQ(log_.Count("WARN: Could not contact appliance. \r\n"), 2u);
}

// A transport failure of the report: its WARN, then a sleep during which the stop is not seen; the
// result stays first.
TEST_F(AppliancePollerTest, AReportTransportFailureSleepsWithoutSeeingStop) {
  testbed::ApplianceStandIn& appliance = StartAppliance(a_, kAddressA);
  appliance.Script("complete_work_item", testbed::Reaction::Close());
  context_->PostCompleted(Result("r"));
  StartPoller();
  ASSERT_TRUE(testbed::WaitUntil([&] { return log_.Count("WARN: CAppliance::HandleWorkItemCompleted: complete_work_item: ") == 1; }));
  ASSERT_TRUE(testbed::WaitUntil([&] { return clock_.Waiting() == 1; }));  // the sleep
  context_->SignalStop();
  EXPECT_EQ(thread_.Wait(0), winsim::kWaitTimeout);
  NextTurn();
  EXPECT_EQ(thread_.Wait(winsim::kInfinite), winsim::kWaitObject0);
  EXPECT_EQ(appliance.Calls("complete_work_item"), 1u);
  EXPECT_NE(context_->PeekCompleted(), nullptr);
}

// The connection description is built once: a reload with SERVER changed by hand keeps polling the
// old server; a reported MIGRATION item (reported to the server that issued it) moves the polls.
TEST_F(AppliancePollerTest, OnlyAReportedMigrationMovesThePolls) {
  testbed::ApplianceStandIn& a = StartAppliance(a_, kAddressA);
  testbed::ApplianceStandIn& b = StartAppliance(b_, kAddressB);
  poller_->HandlePollTimer();
  Configure(kAddressB);
  context_->ReloadConfiguration();
  ASSERT_EQ(context_->GetApplianceSettings()->server, kAddressB);
  poller_->HandlePollTimer();
  EXPECT_EQ(Calls(a), "get get");
  EXPECT_EQ(Calls(b), "");

  Configure(kAddressA);
  context_->ReloadConfiguration();
  ASSERT_TRUE(context_->QueueWorkItem(Item("m", Type::MIGRATION)));
  context_->PostCompleted(Result("m", Type::MIGRATION));
  Configure(kAddressB);  // what the migration wrote
  poller_->HandleWorkItemCompleted(*context_->PeekCompleted());
  poller_->HandlePollTimer();
  EXPECT_EQ(Calls(a), "get get complete");
  EXPECT_EQ(Calls(b), "get");
}

// The trigger set twice from other processes before the poller serves it reads the script once.
TEST_F(AppliancePollerTest, TheTriggerFromAnotherProcessReadsTheScriptOnce) {
  const winsim::Event trigger = winsim::OpenOrCreateMachineEvent(kManagementEventTriggerName);
  for (int i = 0; i < 2; ++i) {
    const testbed::CommandResult set = testbed::RunProgram({EVENTCTL, "set", "Global\\ManagementEventTrigger"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
  }
  ASSERT_EQ(trigger.Wait(60'000), winsim::kWaitObject0);
  const fs::path scriptFolder = winsim::DriveFolder('c') / "temp";
  fs::create_directories(scriptFolder);
  ::chmod(scriptFolder.c_str(), 0755);
  testbed::WriteAll(scriptFolder / "mgmt_script.txt", "1\ns-1\n#NEWITEM\n4\ns-2\n--server=h\n");
  ::chmod((scriptFolder / "mgmt_script.txt").c_str(), 0644);
  StartPoller();
  ASSERT_TRUE(testbed::WaitUntil([&] { return trigger.Wait(0) == winsim::kWaitTimeout && clock_.Waiting() == 1; }));
  EXPECT_EQ(Queued(), (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_EQ(log_.Count("Got work items"), 0u);  // no poll
}

}  // namespace
