// Zirovad's run timer: started first thing in the run and reported in the run log at its end, as the
// wall, user and system times with six decimals and the CPU share. Process-wide state; Zirovad's one
// thread.
#pragma once

#include <string>

namespace zirovad {

// Starts (or starts again) the run timer.
void StartProgramTimer();
// The timer's report: " <wall>s wall, <user>s user + <system>s system = <cpu>s CPU (<share>%)\n".
std::string ProgramTimeText();
// "All program time: " and the report, at level 3.
void LogProgramTime();

}  // namespace zirovad
