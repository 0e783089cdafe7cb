// Facts and settings of the calling process and thread that the stand-in layer answers: the process
// id and the scheduling priority of the calling thread. Functions only; safe from any thread.
#pragma once

#include <cstdint>

#include "winsim/errors/win_error.h"

namespace winsim {

std::uintptr_t GetCurrentProcessId();

// SetThreadPriority(current thread, THREAD_PRIORITY_HIGHEST). Linux lets only privileged threads go
// above the normal priority; where it refuses for that reason the thread keeps its priority and the
// call succeeds, since Windows grants this to every process. Other failures are returned.
WinError RaiseCurrentThreadPriority();

}  // namespace winsim
