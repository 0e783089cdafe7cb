// The backup cycle's system record (steps 20 to 28): the appliance's copy of the protected-system
// record brought up to date from the system information, with the GPT keys, the control-file marks
// and the excluded volumes, then the local cache verification statistics and the cluster layout.
// For the cycle's thread.
#pragma once

#include <cstdint>
#include <string>

#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/cycle_state.h"

// Runs the steps on `state` after the check-in; 0 when the cycle goes on, else the code that ends it.
AgentMainResult RunSystemRecordSteps(CycleState& state);

// LAST_GPT_CRC's stored form: exactly eight lower-case hexadecimal digits, leading zeros kept.
std::string FormatGptCrc(std::uint32_t crc);
