// Crash capture of the stand-in layer: the process's unhandled-exception filter, reached by fatal
// signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, taken on an alternate stack) and by std::terminate, and the
// dump writer ("minidump": our own text format with header, signal, fault address, thread, registers
// and backtrace; the full kind adds the memory map and process status). The environment switch
// WINSIM_DUMP_LIBRARY=unavailable, read when the filter is first installed, makes the dump library fail
// to load. Functions are thread-safe; LoadDumpLibrary and MiniDumpWriteDump are also async-signal-safe
// once a filter has been installed (the backtrace machinery is loaded then).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

// Marks a function of the crash path that calls a function which does not return: under
// AddressSanitizer such a call first unpoisons the thread's stack, which on a signal stack allocates.
#define WINSIM_CRASH_PATH __attribute__((no_sanitize("address")))

namespace winsim::crash {

struct ExceptionRecord {
  int signal = 0;            // SIGSEGV ...; SIGABRT for std::terminate
  int code = 0;              // si_code
  void* faultAddress = nullptr;  // null for a signal another process (or thread) sent
  bool fromTerminate = false;
  bool sent = false;         // sent by kill, sigqueue or tgkill: the sender below, no fault address
  pid_t senderPid = 0;
  uid_t senderUid = 0;
};

struct ExceptionPointers {
  ExceptionRecord* record;
  ucontext_t* context;       // null for std::terminate
};

using TopLevelFilter = long (*)(ExceptionPointers* pointers);

// Installs `filter` (null removes it) and returns the one installed before. The first call installs
// the signal handlers and the terminate hook and gives the calling thread an alternate signal stack.
TopLevelFilter SetUnhandledExceptionFilter(TopLevelFilter filter);

// Gives the calling thread an alternate signal stack, so a stack overflow still reaches the filter.
void EnsureAltStackForThisThread();

// Dump types.
constexpr std::uint32_t kMiniDumpNormal = 0;
constexpr std::uint32_t kMiniDumpFull = 0x0007FFFF;
constexpr std::uint32_t kErrorModNotFound = 126;

// Loads the dump library; false (last error 126) when the machine has none.
bool LoadDumpLibrary();

// Flushes standard output and error unless another thread is inside them: a stdio lock held by a
// thread that stopped for good must not hang the crash path. Async-signal-safe enough for that path
// (it never waits).
void FlushStandardStreams();

// Writes a dump of the calling process to `fd`. False when it cannot be written. A signal that was
// sent has the lines "sender pid: <pid>" and "sender uid: <uid>" where a fault has "fault address:".
bool MiniDumpWriteDump(int fd, pid_t process, std::uint32_t threadId, std::uint32_t dumpType,
                       const ExceptionPointers* exception);

}  // namespace winsim::crash
