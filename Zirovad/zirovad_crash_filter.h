// ZirovadCrashFilter: on a fatal signal or std::terminate, a run-log line, a dump (the crash stand-in's
// format) "zirovad_crashdump_<Y>.<MM>.<DD>_<hh>.<mm>.<ss>.dmp" in the working directory, else the
// exception's text in excdesc.log, then an abnormal end. What the crash path needs is made at install;
// that path allocates nothing, takes no lock and writes with plain system calls. Installed once, from
// Zirovad's thread; the filter runs on the faulting thread.
#pragma once

#include "winsim/crash/crash.h"

namespace zirovad {

// The dump's kind: the process with the memory its stacks and registers point at.
inline constexpr std::uint32_t kDumpWithIndirectlyReferencedMemory = 0x40;

// Prepares the crash path and installs ZirovadCrashFilter, keeping the filter installed before.
void InstallZirovadCrashFilter();

long ZirovadCrashFilter(winsim::crash::ExceptionPointers* pointers);

}  // namespace zirovad
