// The backup cycle from its entry to the check-in (steps 1 to 19): the start-up settings, the
// server and the privileges, the connection with its keep-alive, the features and the GUID, the
// cluster probe and the dumps question, the registration and the check-in. For the cycle's thread.
#pragma once

#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/cycle_state.h"

// Runs the steps in their order on `state`; 0 when the check-in was accepted, else the code of the
// step that ended the cycle.
AgentMainResult RunStartupSteps(CycleState& state);

// Step 17: CONTROL_FILES_STORAGE_DAYS as an unsigned number (0 for text without one), 14 when absent or
// empty: how long the sets marked for deletion are kept.
unsigned ReadControlFileRetentionDays(const CConfigFile& config);

// Step 1's text: "Voduzo Agent " and the registry's InstallVersion cut to three parts.
std::string AgentVersionStatusText();
