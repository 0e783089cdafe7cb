// Shared set-up of the backup cycle's tests: the cycle runs in this process on a ready mkmachine
// machine, against the appliance stand-in over TLS, with the real configuration store, status file,
// registry and privilege stand-ins. One test process is one machine (the platform is probed once per
// process); each row of a table starts from Fresh, which clears the row's files, scripts and stand-in
// state and marks where the row's log and journal begin. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/cycle/agent_cycle.h"
#include "agent/cycle/cycle_state.h"
#include "protocol/connection/tests/conn_test_support.h"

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

// Log lines as the file shows them, with their level.
std::string Info(const std::string& text);
std::string Warn(const std::string& text);
std::string Error(const std::string& text);
std::string Verbose(const std::string& text);

}  // namespace cycle_test
