// Shared set-up of the backup cycle's tests: the cycle runs in this process on a ready mkmachine
// machine, against the appliance stand-in over TLS, with the real configuration store, status file,
// registry and privilege stand-ins, on the real clock or a paced manual one. One test process is one
// machine (the platform is probed once per process); each row starts from Fresh, which clears its
// files, scripts and stand-in state and marks where its log and journal begin. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cycle/agent_cycle.h"
#include "agent/cycle/cycle_state.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "winsim/clock/clock.h"

namespace cycle_test {

class CycleTest : public conn_test::ConnTest {
 protected:
  // The ready machine of the process ("bios1"; "uefi" for UEFI tests).
  explicit CycleTest(std::string machine = "bios1") : machine_(std::move(machine)) {}

  void SetUp() override;
  void TearDown() override;

  // A fresh row: rezeze.cfg holds SERVER and PORT of the stand-in, then `lines` (one "KEY=value" a
  // line); permid.cfg, lc_config.cfg, the ignore lists' state, the control files and the local cache
  // verification files are gone, the stand-in answers by default from a fresh state offering
  // `features` (ids, each with value 1), and the privilege and keep-alive scripts are cleared.
  void Fresh(const std::string& lines = "", const std::vector<int>& features = {});
  // The cycle, its stop event set at the start when `stopped` is true.
  AgentMainResult Cycle(bool stopped = false);
  // The stop event is set at the cycle's `nth` stop check of `code` (the check then sees it).
  void StopAt(AgentMainResult code, std::size_t nth = 1);
  // The stop event set now (from a stop check hook of the test's own, say).
  void SetStopEvent() { stop_.Set(); }
  // How many stop checks of the code given to StopAt the cycles made since.
  std::size_t StopChecks() const { return stopChecks_; }
  // Another row on the registered machine: rezeze.cfg holds SERVER, PORT, the machine's GUID and
  // `lines`; the stand-in's state stays, its script is cleared.
  void Again(const std::string& lines = "");
  // Registers the machine with the stand-in through one cycle (keeping the GUID it stores in
  // rezeze.cfg and the stand-in's record of the machine), then starts the row's log and journal anew.
  void RegisterMachine();

  // The row's log (since Fresh or RegisterMachine), journal, and BackupManager calls without pings.
  std::string RowLog() const;
  std::vector<testbed::JournalEntry> RowJournal() const;
  std::vector<std::string> RowCalls() const;
  // Starts the row's log and journal here.
  void MarkRow();

  // rezeze.cfg and service_status.json as they are on disk.
  static std::string Cfg();
  static std::string StatusFile();
  // The machine's GUID at the stand-in.
  std::string Guid();
  // The stand-in's record of the machine (after RegisterMachine).
  rezeze::ProtectedSystem& ApplianceRecord(testbed::ManagerState& state);
  // The verifier the cycles are given (the worker's, kept across cycles).
  LocalCache::LocalCacheVerifier& Verifier() { return verifier_; }
  // A count of `part` in the row's log.
  size_t RowCount(const std::string& part) const { return Count(RowLog(), part); }


 public:
  testbed::ApplianceStandIn& Appliance() { return *appliance_; }

 private:
  std::string machine_;
  std::uintmax_t logAt_ = 0;
  size_t journalAt_ = 0;
  std::size_t stopChecks_ = 0;  // counted on the cycle's thread, read once it returned
  LocalCache::LocalCacheVerifier verifier_;
  winsim::Event stop_{winsim::Event::ResetMode::kManual, false};
};

// A manual clock for whole cycles, moved by a thread of its own at one of three paces: real (the
// clock follows real time, so the waits for threads, sockets and child processes end as they would
// without it), frozen (it stands still, for at most kLongestFreeze of real time, so a wait nobody
// ends cannot hang the test), or fast (once every thread that waited on the clock when the pace was
// set waits again, it moves to the nearest deadline, so the monitor's one-second steps pass at once
// while its appliance calls take what they take). Calendar time starts at `calendarStart`. Made
// before the cycle starts its threads and destroyed after they ended (a started verifier stopped);
// Set is safe from any thread.
class CyclePacer {
 public:
  enum class Pace { kReal, kFrozen, kFast };
  static constexpr std::chrono::seconds kLongestFreeze{20};
  explicit CyclePacer(std::chrono::system_clock::time_point calendarStart);
  ~CyclePacer();
  CyclePacer(const CyclePacer&) = delete;
  CyclePacer& operator=(const CyclePacer&) = delete;

  // From now on the clock moves at `pace`; once Set returned the pump has made its last move at the
  // old pace.
  void Set(Pace pace);

 private:
  void Pump();

  winsim::ManualClock clock_;
  std::mutex lock_;  // held by the pump while it moves the clock
  std::atomic<Pace> pace_{Pace::kReal};
  std::size_t waiters_ = 1;  // fast: the waits that end a step
  std::chrono::steady_clock::time_point realAt_ = std::chrono::steady_clock::now();
  bool done_ = false;
  std::thread pump_;
};

// Log lines as the file shows them, with their level.
std::string Info(const std::string& text);
std::string Warn(const std::string& text);
std::string Error(const std::string& text);
std::string Verbose(const std::string& text);

}  // namespace cycle_test
