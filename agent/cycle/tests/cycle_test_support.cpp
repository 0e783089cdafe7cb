#include "cycle_test_support.h"

#include <algorithm>
#include <fstream>

#include "common/config/config_file.h"
#include "protocol/connection/conn_keep_alive.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/machine/system_facts.h"
#include "winsim/privileges/privileges.h"

namespace fs = std::filesystem;

namespace cycle_test {

namespace {

// The agent folder's files a row starts without (besides the control files).
constexpr const char* kRowFiles[] = {"rezeze.cfg", "permid.cfg", "lc_config.cfg", "rezeze_ignore.cfg",
                                     "custom_ignore.cfg", "local_cache_verification_state.json",
                                     "local_cache_verification_stats.json"};

// A log that does not exist yet counts as empty, so the first row starts at offset 0.
std::uintmax_t LogSize() {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(conn_test::ConnTest::Folder() / "rezeze.log", error);
  return error ? 0 : size;
}

}  // namespace

// The level is right-aligned in eight columns, so INFO gets four leading spaces and VERBOSE one.
std::string Info(const std::string& text) { return "    INFO: " + text; }
std::string Warn(const std::string& text) { return "    WARN: " + text; }
std::string Error(const std::string& text) { return "   ERROR: " + text; }
std::string Verbose(const std::string& text) { return " VERBOSE: " + text; }

void CycleTest::SetUp() {
  ConnTest::SetUp();
  // Before anything probes the platform: the process's one machine.
  testbed::InstallReadyMachine(machine_, Folder());
  ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
  fs::current_path(Folder());  // the status file's folder, as the worker makes it
  StartAppliance({}, true);
  Fresh();
}

void CycleTest::TearDown() {
  // The hook may hold a pointer to this fixture, so it must be gone before the fixture is.
  SetStopCheckHookForTesting({});
  CConnKeepAlive::SetFailureForTesting(CConnKeepAlive::FailurePoint::kNone);
  ConnTest::TearDown();
}

void CycleTest::Fresh(const std::string& lines, const std::vector<int>& features) {
  CConfigFile::ReleaseAll();
  // remove_all, because an earlier row may have put a directory under one of these names.
  for (const char* name : kRowFiles) fs::remove_all(Folder() / name);
  for (const fs::directory_entry& entry : fs::directory_iterator(Folder())) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && (name.ends_with(".bin") || name.ends_with(".dlt"))) fs::remove(entry.path());
  }
  testbed::WriteAll(Folder() / "rezeze.cfg", "[Config]\r\nSERVER=localhost\r\nPORT=" +
                                                 std::to_string(appliance_->ManagerPort()) + "\r\n" + lines);
  appliance_->ClearScript();
  appliance_->SetDropAfter(0);
  appliance_->WithState([&](testbed::ManagerState& s) {
    s = testbed::ManagerState();
    for (int id : features) s.features[id] = 1;
  });
  winsim::privileges::ResetScript();
  CConnKeepAlive::SetFailureForTesting(CConnKeepAlive::FailurePoint::kNone);
  SetStopCheckHookForTesting({});
  // Comes last, so that nothing done while resetting counts as part of the new row.
  MarkRow();
}

// Unlike Fresh, this keeps the stop check hook, the privilege script and the keep-alive failure,
// besides the files other than rezeze.cfg.
void CycleTest::Again(const std::string& lines) {
  testbed::WriteAll(Folder() / "rezeze.cfg", "[Config]\r\nSERVER=localhost\r\nPORT=" +
                                                 std::to_string(appliance_->ManagerPort()) + "\r\nGUID=" + Guid() +
                                                 "\r\n" + lines);
  appliance_->ClearScript();
  MarkRow();
}

AgentMainResult CycleTest::Cycle(bool stopped) {
  // The event is manual-reset and would stay set from an earlier stopped cycle, hence the Reset in
  // the other branch.
  if (stopped) stop_.Set();
  else stop_.Reset();
  return AgentMain(verifier_, stop_);
}

void CycleTest::StopAt(AgentMainResult code, std::size_t nth) {
  stopChecks_ = 0;
  SetStopCheckHookForTesting([this, code, nth](AgentMainResult at) {
    // Sets the event once, when the count equals `nth`: with 2, the first matching check passes
    // and the second stops. Later checks are still counted.
    if (at == code && ++stopChecks_ == nth) stop_.Set();
  });
}

void CycleTest::RegisterMachine() {
  const AgentMainResult result = Cycle();
  ASSERT_TRUE(result == kCycleNoWork || result == kCycleNoWorkUpdate) << result << RowLog();
  const std::vector<std::string> calls = RowCalls();
  ASSERT_EQ(std::count(calls.begin(), calls.end(), "registerProtectedSystem"), 1) << RowLog();
  MarkRow();
}

void CycleTest::MarkRow() {
  logAt_ = LogSize();
  journalAt_ = appliance_->Journal().size();
}

// The start is clamped because substr throws when it lies beyond the end, as it would after the
// log had shrunk.
std::string CycleTest::RowLog() const { return LogText().substr(std::min<size_t>(logAt_, LogText().size())); }

std::vector<testbed::JournalEntry> CycleTest::RowJournal() const {
  std::vector<testbed::JournalEntry> journal = appliance_->Journal();
  journal.erase(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(std::min(journalAt_, journal.size())));
  return journal;
}

std::vector<std::string> CycleTest::RowCalls() const { return testbed::ManagerCalls(RowJournal()); }

std::string CycleTest::Cfg() { return testbed::ReadAll(Folder() / "rezeze.cfg"); }
std::string CycleTest::StatusFile() { return testbed::ReadAll(Folder() / "service_status.json"); }

std::string CycleTest::Guid() {
  return appliance_->WithState([](testbed::ManagerState& s) { return s.uuid; });
}

CyclePacer::CyclePacer(std::chrono::system_clock::time_point calendarStart)
    : clock_(calendarStart), pump_([this] { Pump(); }) {}

CyclePacer::~CyclePacer() {
  {
    // The lock is released before the join; the pump needs it to see `done_`, so joining while
    // holding it would hang.
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
  }
  pump_.join();
}

void CyclePacer::Set(Pace pace) {
  if (pace_.load() == pace) return;  // so a hook may set it at every step without waiting for the pump
  std::lock_guard<std::mutex> hold(lock_);
  // With two threads waiting now, `waiters_` becomes 3, so the clock holds until the caller waits
  // too.
  if (pace == Pace::kFast) waiters_ = clock_.Waiting() + 1;  // the waits now, and the caller's next one
  pace_.store(pace);
  // Restarting the count here keeps time spent frozen or fast from being added in one jump when
  // the pace turns real.
  realAt_ = std::chrono::steady_clock::now();
}

void CyclePacer::Pump() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (done_) return;
      if (pace_.load() == Pace::kFrozen && std::chrono::steady_clock::now() - realAt_ > kLongestFreeze) {
        pace_.store(Pace::kReal);
        realAt_ = std::chrono::steady_clock::now();
      }
      const Pace pace = pace_.load();
      if (pace == Pace::kReal) {
        const auto now = std::chrono::steady_clock::now();
        clock_.Advance(now - realAt_);
        realAt_ = now;
      } else if (pace == Pace::kFast) {
        // A thread busy for longer (an appliance call, say) lets the clock go on without it.
        if (!clock_.AdvanceToNextDeadline(waiters_, std::chrono::milliseconds(2)))
          clock_.AdvanceToNextDeadline(1, std::chrono::milliseconds(0));
        // Skips the sleep below, since the fast pace already waits inside AdvanceToNextDeadline.
        // The lock is still released on each round, which lets Set in.
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Throws when the machine has no record yet, so register it first.
rezeze::ProtectedSystem& CycleTest::ApplianceRecord(testbed::ManagerState& state) { return state.systems.at(state.uuid); }

}  // namespace cycle_test
