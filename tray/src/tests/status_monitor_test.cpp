/*
 * Tests the tray's status monitor: the single pass, the loop around it, the file reader and the
 * JSON parser. The pass tests feed an in-memory file to one status record and one remembered write
 * time, both carried from pass to pass, so an expectation depends on the passes before it. The
 * disk test works in a temporary folder, and the loop test runs the monitor on a thread of its own
 * and ends it through a future.
 */
#include "tray/src/status_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/status/service_status_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tray/src/tests/tray_test_log.h"

namespace {

using Time = StatusFileView::Time;

// Turns a small number into a fixed time in whole seconds, so At(3) is one second after At(2) and
// no test depends on the clock.
Time At(int seconds) { return Time(std::chrono::seconds(1700000000 + seconds)); }

// A status file held in memory; `onRead` runs inside Read, where the agent's write may land.
class FakeStatusFile : public StatusFileView {
 public:
  std::optional<Time> time;
  std::optional<std::string> text;
  std::function<void()> onRead;
  int reads = 0;

  std::optional<Time> WriteTime() override { return time; }
  std::optional<std::string> Read() override {
    ++reads;
    // Copied before the hook runs, so a hook that replaces the text changes the next read and not
    // this one.
    std::optional<std::string> now = text;
    if (onRead) onRead();
    return now;
  }
};

// The block comment inside the JSON is deliberate: each pass that accepts this text also shows
// that comments are tolerated.
constexpr char kGood[] = R"({"is_connected_bm": true, "last_completed_backup_time": "1721380800",
  "last_backup_success_time": "1721380800", /* the agent writes no comments, the reader takes them */
  "agent_version": "Voduzo Agent 4.2.1"})";

// One row of the table: the first four fields set up the pass, the rest are what it must leave
// behind. Rows cannot be reordered freely, since the record and the remembered time carry over.
struct Pass {
  const char* what;
  bool running;
  std::optional<int> time;  // nullopt: the file is missing
  const char* text;         // nullptr: unreadable
  bool refresh;
  int reads;                // reads of the file in this pass
  TrayLogo logo;
  std::string serviceState;
  std::string version;
  std::optional<int> lastWriteTime;  // after the pass
  // Begins at the bracket that closes the thread field and ends with the newline, so the message
  // is matched whole.
  const char* logLine;      // the pass's one log line, or nullptr
};

// One record through a run of passes, as the monitor thread keeps it.
TEST(MonitorPassTest, PassesFollowTheServiceAndTheFilesWriteTime) {
  TrayTestLog log;
  // The remembered time moves only when a read succeeds. Broken text at time 3 leaves it at 2, so
  // 3 still counts as new and the next passes read again until good text makes it 3. A stopped
  // service clears the record but keeps the 3, so after the restart the unchanged file is not read
  // and the logo stays Default until the file is written at time 5.
  const std::vector<Pass> passes = {
      {"first read", true, 1, kGood, true, 1, TrayLogo::Green, "Running", "Voduzo Agent 4.2.1", 1, nullptr},
      {"unchanged time", true, 1, kGood, false, 0, TrayLogo::Green, "Running", "Voduzo Agent 4.2.1", 1, nullptr},
      {"new time, same content", true, 2, kGood, true, 1, TrayLogo::Green, "Running", "Voduzo Agent 4.2.1", 2,
       nullptr},
      {"broken JSON", true, 3, R"({"is_connected_bm": tr)", false, 1, TrayLogo::Green, "Running",
       "Voduzo Agent 4.2.1", 2, "] Parsing JSON file failed\n"},
      {"still broken: read again", true, 3, "", false, 1, TrayLogo::Green, "Running", "Voduzo Agent 4.2.1", 2,
       "] Parsing JSON file failed\n"},
      {"unreadable", true, 3, nullptr, false, 1, TrayLogo::Green, "Running", "Voduzo Agent 4.2.1", 2,
       "] Parsing JSON file failed\n"},
      {"repaired at the same time", true, 3, kGood, true, 1, TrayLogo::Green, "Running", "Voduzo Agent 4.2.1", 3,
       nullptr},
      {"service stopped", false, 3, kGood, true, 0, TrayLogo::Red, "Not Running", "", 3,
       "] Service is not running\n"},
      {"running again, file unchanged", true, 3, kGood, false, 0, TrayLogo::Default, "Running", "", 3, nullptr},
      {"file missing", true, std::nullopt, nullptr, true, 0, TrayLogo::Default, "Running", "", 3,
       "] JSON file not found\n"},
      {"wrong kind", true, 4, R"({"is_connected_bm": "yes"})", false, 1, TrayLogo::Default, "Running", "", 3,
       "] Parsing JSON file failed\n"},
      {"written anew", true, 5, kGood, true, 1, TrayLogo::Green, "Running", "Voduzo Agent 4.2.1", 5, nullptr},
  };
  FakeStatusFile file;
  AgentStatus status;
  // Earlier than any time in the table, so the first pass takes the file as new.
  Time lastWriteTime = Time::min();
  // Taken after the log was set up, so the logger's own first line is not charged to the first
  // pass.
  std::size_t lines = log.Count("\n");
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.what);
    file.time = p.time ? std::optional<Time>(At(*p.time)) : std::nullopt;
    file.text = p.text ? std::optional<std::string>(p.text) : std::nullopt;
    file.reads = 0;
    const bool running = p.running;
    EXPECT_EQ(MonitorPass([&] { return running; }, file, status, lastWriteTime), p.refresh);
    EXPECT_EQ(file.reads, p.reads);
    EXPECT_EQ(status.SelectLogo([&] { return running; }), p.logo);
    EXPECT_EQ(TrayText(status.serviceState), p.serviceState);
    EXPECT_EQ(status.agentVersion, p.version);
    if (p.lastWriteTime) {
      EXPECT_EQ(lastWriteTime, At(*p.lastWriteTime));
    }
    const std::size_t now = log.Count("\n");
    EXPECT_EQ(now - lines, p.logLine ? 1u : 0u) << log.Text();
    if (p.logLine) {
      EXPECT_NE(log.Text().rfind(p.logLine), std::string::npos) << log.Text();
    }
    lines = now;
  }
}

// The agent rewrites the file while the monitor reads it: the next pass shows the new content.
TEST(MonitorPassTest, AWriteDuringTheReadIsShownOnTheNextPass) {
  TrayTestLog log;
  FakeStatusFile file;
  file.time = At(10);
  file.text = R"({"backup_status": "Running", "backup_progress": "10"})";
  file.onRead = [&] {
    file.time = At(11);
    file.text = R"({"backup_status": "Idle", "last_completed_backup_time": "1721380800",
                    "last_backup_success_time": "1721380800"})";
    file.onRead = nullptr;
  };
  AgentStatus status;
  Time lastWriteTime = Time::min();
  const auto running = [] { return true; };
  ASSERT_TRUE(MonitorPass(running, file, status, lastWriteTime));
  EXPECT_EQ(status.backupStatus, TrayBackupStatus::Running);
  EXPECT_EQ(lastWriteTime, At(10));  // the time seen before the read
  // The stored time is 10 and the file now says 11, so this pass reads again. Had the first pass
  // stored the time seen after its read, 11 would match and the Idle state would never be shown.
  ASSERT_TRUE(MonitorPass(running, file, status, lastWriteTime));
  EXPECT_EQ(status.backupStatus, TrayBackupStatus::Idle);
  EXPECT_EQ(status.SelectLogo(running), TrayLogo::Green);
  // Time 11 is now the stored one, so nothing is refreshed.
  EXPECT_FALSE(MonitorPass(running, file, status, lastWriteTime));
}

TEST(StatusFileOnDiskTest, ReadsTheFileAndItsWriteTime) {
  testbed::TempDir dir("tray-status");
  StatusFileOnDisk file(dir.path() / kServiceStatusFileName);
  EXPECT_FALSE(file.WriteTime());
  EXPECT_FALSE(file.Read());
  testbed::WriteAll(dir.path() / kServiceStatusFileName, kGood);
  const Time stamp = At(100);
  // Set explicitly after the write, which would otherwise leave the current time on the file.
  std::filesystem::last_write_time(dir.path() / kServiceStatusFileName, stamp);
  EXPECT_EQ(file.WriteTime(), stamp);
  EXPECT_EQ(file.Read(), std::string(kGood));
  // The file exists and can be opened, so only its size of 2 MiB can make the read come back
  // empty.
  testbed::WriteAll(dir.path() / kServiceStatusFileName, std::string(2 * 1024 * 1024, ' '));
  EXPECT_FALSE(file.Read());  // far larger than any status file
}

TEST(ParseStatusDocumentTest, RefusesWhatIsNotABoundedDocument) {
  Json::Value document;
  EXPECT_TRUE(ParseStatusDocument("// a comment\n{\"a\": 1}", &document));
  EXPECT_FALSE(ParseStatusDocument("", &document));
  EXPECT_FALSE(ParseStatusDocument("{\"a\": 1", &document));
  // The brackets balance, so it is the depth of 5000 that must be refused, and with false: an
  // exception leaving the parser would fail the test.
  EXPECT_FALSE(ParseStatusDocument(std::string(5000, '[') + std::string(5000, ']'), &document));
  // The byte 0xff cannot occur in UTF-8.
  EXPECT_FALSE(ParseStatusDocument("{\"a\": \"\xff\"}", &document));
}

// Quit while the monitor waits out a long period: the stop signal ends the wait at once.
TEST(RunMonitorTest, TheStopSignalEndsTheWait) {
  TrayTestLog log;
  FakeStatusFile file;
  file.time = At(1);
  file.text = kGood;
  AgentStatus status;
  std::promise<void> stop;
  std::future<void> stopFuture = stop.get_future();
  // Atomic because the monitor thread counts while the test thread may read.
  std::atomic<int> refreshes{0};
  std::atomic<int> queries{0};
  std::promise<void> firstPass;
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  std::thread monitor([&] {
    // The count is above zero after each increment, so the service appears to run. With a period
    // of 24 hours, a return within the test can only come from the stop signal.
    RunMonitor([&] { return ++queries > 0; }, file, status, std::chrono::hours(24), stopFuture, [&] {
      // Guarded because a promise accepts a value once; a second set_value would throw.
      if (++refreshes == 1) firstPass.set_value();
    });
    ended.set_value();
  });
  // Stopping only after the first refresh makes sure one full pass has happened, so the counts
  // below are exact.
  firstPass.get_future().wait();
  stop.set_value();
  EXPECT_EQ(endedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  monitor.join();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(queries, 1);
  // Read without a lock, which is sound because the join has ended the thread that wrote it.
  EXPECT_EQ(status.connection, TrayConnection::Connected);
}

}  // namespace
