// The backup's completion with the appliance (end steps 6 to 11): after a clean run the record, the
// backup's health check and the snapshot names; then the decision in the order success, cancelled,
// failed, anything else, and its path: the completion or failure report with CAgentMain::CompleteBackup,
// the status file's times, the snapshots released or kept, the transfer bitmaps marked, the new
// snapshot name and the volume alerts. Functions for the cycle's thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/backup_run.h"
#include "agent/cycle/cycle_state.h"

// What the completion leaves for the control files and the closing line.
struct CompletionResult {
  AgentMainResult code = 0;
  std::int32_t networkStatus = 0;  // the appliance-error count, one more after a refused failure report
  std::string newSnapshotName;
};

// Steps 6 to 11 on `state` and `run` with the cycle's `code` so far.
CompletionResult CompleteWithAppliance(CycleState& state, BackupRun& run, AgentMainResult code);
