// ZirovadCrashFilter: Zirovad's unhandled-exception filter. On a fatal signal or std::terminate it says
// so in the run log, writes a dump "zirovad_crashdump_<Y>.<MM>.<DD>_<hh>.<mm>.<ss>.dmp" into the working
// directory (the crash stand-in's text format; the exception's text into excdesc.log when the dump
// cannot be written), puts back the filter it replaced and lets the fault end the process abnormally.
// What the crash path needs (the working directory's descriptor, the local clock, its text buffers) is
// made when the filter is installed; the crash path allocates nothing, takes no lock and writes with
// plain system calls. Installed once, from Zirovad's thread; the filter runs on the faulting thread.
#pragma once

#include "winsim/crash/crash.h"

namespace zirovad {

// The dump's kind: the process with the memory its stacks and registers point at.
inline constexpr std::uint32_t kDumpWithIndirectlyReferencedMemory = 0x40;

// Prepares the crash path and installs ZirovadCrashFilter, keeping the filter installed before.
void InstallZirovadCrashFilter();

long ZirovadCrashFilter(winsim::crash::ExceptionPointers* pointers);

}  // namespace zirovad
