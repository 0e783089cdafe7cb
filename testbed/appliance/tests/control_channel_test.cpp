// The control channel: directives given while the stand-in serves, through its own process (the
// --send client and StandInProcess::Send) and in-process where a test needs the appliance's state.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <filesystem>
#include <string>
#include <thread>

#include "control_channel.h"
#include "control_client.h"
#include "standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tls_client.h"
#include "winsim/files/unique_fd.h"

namespace testbed {
namespace {

namespace fs = std::filesystem;

class StandInControl : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(dir_ / "appliance.script", "on checkin always invalid 9 try later\n");
    ports_ = child_.Start();
  }
  ManagerConnection Manager() { return OpenManager(ports_.ca, ports_.manager); }
  rezeze::WorkMessage PendingJob() {
    rezeze::WorkMessage job;
    Manager().client->getPendingJob(job, "p", "u");
    return job;
  }
  CommandResult SendCommand(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"timeout", "120", APPLIANCE_STANDIN, "--send", child_.StateDir().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunProgram(argv);
  }

  const TempDir folder_{"standin-control"};
  const fs::path dir_ = folder_.path();
  StandInProcess child_{APPLIANCE_STANDIN, dir_, dir_ / "appliance.script"};
  StandInProcess::Ports ports_;
};

TEST_F(StandInControl, DirectivesChangeWhatTheFollowingCallsGet) {
  struct stat socket {};
  ASSERT_EQ(::lstat((child_.StateDir() / "control").c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);

  EXPECT_EQ(PendingJob().msgId, rezeze::WorkMessageType::NO_OP);
  EXPECT_EQ(child_.Send("job PAUSED_BACKUP reason=mid-run"), "ok");
  const rezeze::WorkMessage paused = PendingJob();
  EXPECT_EQ(paused.msgId, rezeze::WorkMessageType::PAUSED_BACKUP);
  EXPECT_EQ(paused.params.at("reason"), "mid-run");
  EXPECT_EQ(PendingJob().msgId, rezeze::WorkMessageType::NO_OP);  // used up

  // `on` replaces the method's queue: the start script's "always" refusal is gone.
  EXPECT_THROW(Manager().client->checkin("p", "u"), rezeze::InvalidOperation);
  EXPECT_EQ(child_.Send("on checkin default"), "ok");
  EXPECT_NO_THROW(Manager().client->checkin("p", "u"));

  // Once, then the default again; and the command-line client says the same.
  const CommandResult sent = SendCommand({"on", "percentageComplete", "app-exception", "6", "monitor", "fails"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  {
    auto m = Manager();
    EXPECT_THROW(m.client->percentageComplete("p", "u", 40), apache::thrift::TApplicationException);
  }
  EXPECT_NO_THROW(Manager().client->percentageComplete("p", "u", 50));

  EXPECT_EQ(child_.Send("on backupCompleteCheck value false"), "ok");
  EXPECT_FALSE(Manager().client->backupCompleteCheck("p", "u"));

  // A put that waits far beyond its caller, until the stand-in stops.
  EXPECT_EQ(child_.Send("on put always delay 600000"), "ok");
  {
    auto agent = OpenAgent(ports_.ca, ports_.agent, 500);
    rezeze::Data block;
    block.volumeId = "v";
    EXPECT_THROW(agent.client->put(block), apache::thrift::transport::TTransportException);
  }

  EXPECT_EQ(child_.Send("down"), "ok");
  EXPECT_THROW(Manager(), apache::thrift::transport::TTransportException);
  EXPECT_EQ(child_.Stop(), 0);  // the waiting put ends with the stand-in
}

TEST_F(StandInControl, BadDirectivesAreRefusedAndChangeNothing) {
  const struct {
    const char* directive;
    const char* answer;
  } rows[] = {
      {"", "empty directive"},
      {"frobnicate 1", "'frobnicate' is not a control directive (job, on, down, silent, drop-after, agent-down)"},
      {"uuid other", "'uuid' is not a control directive (job, on, down, silent, drop-after, agent-down)"},
      {"job", "job needs a work message type"},
      {"job NOT_A_JOB", "unknown work message type NOT_A_JOB"},
      {"on", "on needs a method"},
      {"on checkin explode", "unknown reaction 'explode'"},
      {"on checkin delay soon", "delay needs a number of milliseconds"},
      {"on checkin delay -5", "delay needs a number of milliseconds"},
      {"on checkin raw 0G", "bad hex digit"},
      {"on checkin close now", "unexpected 'now'"},
      {"drop-after", "needs a count of 0 or more"},
      {"drop-after -1", "needs a count of 0 or more"},
      {"drop-after 2 3", "unexpected '3'"},
      {"down now", "unexpected 'now'"},
      {"silent please", "unexpected 'please'"},
      {"agent-down", "needs on or off"},
      {"agent-down maybe", "needs on or off"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.directive);
    try {
      child_.Send(row.directive);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.answer);
    }
  }
  const CommandResult refused = SendCommand({"job", "NOT_A_JOB"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "appliance-standin: unknown work message type NOT_A_JOB\n");
  EXPECT_THROW(child_.Send("job FULL_BACKUP\njob FULL_BACKUP"), std::runtime_error);  // one line only

  // Nothing changed: no job queued, the script's refusal still there, the services up and answering.
  EXPECT_EQ(PendingJob().msgId, rezeze::WorkMessageType::NO_OP);
  EXPECT_THROW(Manager().client->checkin("p", "u"), rezeze::InvalidOperation);
  auto m = Manager();
  std::string echo;
  for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(m.client->ping(echo, "Ping"));
  auto agent = OpenAgent(ports_.ca, ports_.agent);
  std::vector<std::string> methods;
  EXPECT_NO_THROW(agent.client->getCompressionMethods(methods));
}

TEST_F(StandInControl, ClientsThatStallOrFloodNeitherHangNorCrashIt) {
  winsim::UniqueFd silent = ConnectControlSocket(child_.StateDir());  // connects and sends nothing
  winsim::UniqueFd flood = ConnectControlSocket(child_.StateDir());
  ASSERT_TRUE(silent.valid() && flood.valid());
  std::thread flooder([fd = flood.get()] {
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;  // refused unread
  });
  // Served after the stalled client's wait and the flood's refusal.
  EXPECT_EQ(child_.Send("job FULL_BACKUP"), "ok");
  flooder.join();
  char answer[128] = {};
  const ssize_t n = ::recv(flood.get(), answer, sizeof answer - 1, 0);
  if (n > 0) {
    EXPECT_STREQ(answer, "directive longer than 4096 bytes\n");
  }
  EXPECT_EQ(::recv(silent.get(), answer, sizeof answer, 0), 0);  // closed unanswered
  EXPECT_EQ(PendingJob().msgId, rezeze::WorkMessageType::FULL_BACKUP);
  EXPECT_EQ(child_.Stop(), 0);
}

TEST(StandInControlChannel, AgentDownEndsTheOpenDataConnectionsAndRefusesNewOnes) {
  const TempDir folder("agent-down");
  ApplianceStandIn appliance(ApplianceOptions{.stateDir = folder.path()});
  appliance.Start();
  const ControlChannel control(appliance, folder.path());
  const std::string ca = appliance.Pki()->caCert.string();
  auto open = OpenAgent(ca, appliance.AgentPort());
  std::vector<std::string> methods;
  open.client->getCompressionMethods(methods);

  // A put held back far beyond the test does not hold the close up: it ends with its connection.
  EXPECT_EQ(SendControlDirective(folder.path(), "on put always delay 3600000"), "ok");
  auto held = OpenAgent(ca, appliance.AgentPort(), 600000);
  std::thread put([&] {
    rezeze::Data block;
    block.volumeId = "v";
    EXPECT_THROW(held.client->put(block), apache::thrift::transport::TTransportException);
  });
  ASSERT_TRUE(appliance.WaitForCalls("put", 1, std::chrono::seconds(60)));
  EXPECT_EQ(SendControlDirective(folder.path(), "agent-down on"), "ok");
  put.join();
  EXPECT_THROW(open.client->getCompressionMethods(methods), apache::thrift::transport::TTransportException);
  EXPECT_THROW(OpenAgent(ca, appliance.AgentPort()), apache::thrift::transport::TTransportException);
  auto m = OpenManager(ca, appliance.ManagerPort());
  std::string echo;
  EXPECT_NO_THROW(m.client->ping(echo, "Ping"));  // the manager still answers

  // Reopening the data server leaves a manager that is down closed.
  EXPECT_EQ(SendControlDirective(folder.path(), "down"), "ok");
  EXPECT_EQ(SendControlDirective(folder.path(), "agent-down off"), "ok");
  auto again = OpenAgent(ca, appliance.AgentPort());
  EXPECT_NO_THROW(again.client->getCompressionMethods(methods));
  EXPECT_THROW(OpenManager(ca, appliance.ManagerPort()), apache::thrift::transport::TTransportException);

  // A second channel on the same folder is refused while this one serves.
  EXPECT_THROW(ControlChannel(appliance, folder.path()), std::runtime_error);
}

}  // namespace
}  // namespace testbed
