// The backup cycle's last steps before a backup (29 to 31): the agent configuration for the
// appliance, the throttling values of this cycle, and the pending work with its dispatch (status,
// log line, mode text, result). For the cycle's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/cycle_state.h"
#include "common/status/service_status_file.h"

// Runs the steps on `state`. -1 or -3 when the work message asks for no backup; 0 when a backup job
// (FULL_BACKUP, PARTIAL_BACKUP, RESUME_BACKUP, NOLSN_PARTIAL_BACKUP or an id outside the table) is
// to be run; else the code of the failed step.
AgentMainResult RunDispatchSteps(CycleState& state);

// The configuration map as the appliance receives it: every key of rezeze.cfg but the secret ones
// (IsSecretKey), ENABLE_CSV and LOCAL_CACHE_VERIFY_ENABLED defaulted, LOCAL_CACHE_USER_NAME from
// permid.cfg, else lc_config.cfg, else as rezeze.cfg has it.
std::map<std::string, std::string> MakeAgentConfiguration(CycleState& state);

// What the dispatch does with one message id: the status written (none: unchanged), the mode text,
// the VERBOSE line of an id without a backup, and the result (0: on to the backup).
struct WorkDispatch {
  std::optional<BackupStatus> status;
  std::wstring modeText;
  const wchar_t* verboseLine = nullptr;
  AgentMainResult result = 0;
};
WorkDispatch DispatchWork(std::int32_t msgId);

// The suffix of a throttling line: " (Unlimited)" for a limit of 0 or less, else nothing.
const wchar_t* UnlimitedSuffix(double limit);
