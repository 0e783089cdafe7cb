// The backup monitor: while the transmitters run, passes of fifteen one-second waits, each wait after
// a stop test; once a minute the business-hours flag and, with a policy in use, the throttling
// limits refreshed; the transmitters' progress and states counted; the percentage reported to the
// appliance and the status file; and the pending job asked for, which may pause or cancel the run.
// Functions for the cycle's thread; the transmitters are only read or told their read limit.
#pragma once

#include <cstdint>
#include <string>

#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/backup_run.h"
#include "agent/cycle/cycle_state.h"
#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"

inline constexpr int kMonitorStepsPerPass = 15;
inline constexpr std::uint32_t kMonitorStepMs = 1000;
inline constexpr std::uint64_t kMonitorRefreshSeconds = 60;

// Passes until the transmitters completed (0), one failed (28) or was interrupted (29), the
// appliance paused (the current code), cancelled (-3) or sent another job (31), an appliance call
// failed in the pass before (the current code), or the service stops (27). `code` is the cycle's
// current one; the run's job message id, failure reason and counts are updated as the table of ends
// says.
AgentMainResult MonitorBackup(CycleState& state, BackupRun& run, AgentMainResult code);

// 0 when nothing is to be sent; otherwise 100 minus the truncated percentage still to send.
std::int32_t PercentageComplete(std::int64_t totalBlocks, std::int64_t remainingBlocks);

// The status file's "schedule_is_bus_time": whether the type of the appliance's policy, fetched
// afresh, is "businesshours" (in any case); false without a policy.
void RefreshBusinessHours(const CSafeClient<BackupManagerClientEx>& client);
