// CCrashHandler: the process-wide unhandled-exception filter. A fatal signal or std::terminate on any
// thread runs the crash actions (dump retention and a dump beside the executable) once, then the process
// ends with exit code 1. Made on first use; actions are set during start-up and configuration and may be
// replaced while other threads run.
//
// The crash path runs in a signal handler, perhaps on a thread that holds the allocator's or a logger's
// lock, so it allocates nothing and takes no lock: the folder's descriptor, the executable's path, the
// local time zone's offsets and the log destination are prepared beforehand, and the actions (the
// "Application crashed!" line, retention of the newest dumps, the dump and its log line) run in the
// handler with preallocated memory and async-signal-safe calls only. Nothing is left to the next start.
#pragma once

#include <atomic>
#include <string>

#include "winsim/crash/crash.h"

class CCrashHandler {
 public:
  using Action = void (*)();

  static CCrashHandler& GetInstance();

  // Appends an action; actions run in order on the first crashing thread.
  void AddAction(Action action);
  // When set, the filter installed before this one is called after the actions.
  void SetChain(bool chain) { chain_.store(chain); }
  // Replaces the actions by the full-dump action.
  void UseFullDumps();
  // Where the crash path's log lines go: standard output in foreground mode, else appended to the
  // log file `logFile` (UTF-8; empty: none). Set by the logger front whenever that changes.
  void SetLogTarget(bool console, const std::string& logFile);

  // The crash actions: safe on the crash path, for one thread at a time (the first crashing one).
  static void WriteNormalDump();
  static void WriteFullDump();
  // Logs the crash and deletes the oldest dumps of this executable until 4 remain.
  static void DeleteOldDumps();

  struct ActionList;

 private:
  CCrashHandler();
  static long TopLevelFilter(winsim::crash::ExceptionPointers* pointers);
  [[noreturn]] void HandleCrash(winsim::crash::ExceptionPointers* pointers);
  void Replace(ActionList* list);

  std::atomic<ActionList*> actions_;
  std::atomic<bool> chain_{false};
  std::atomic<int> entered_{0};
  winsim::crash::TopLevelFilter previous_ = nullptr;
};

// Writes a dump to `path`, readable by the owner only; the path written, or empty when no file was made.
// An empty path makes a new file named by MakeCrashDumpName() that never replaces another dump: when
// that name is taken, "_01" to "_99" goes before ".dmp" (names still sort oldest first). Not for the
// crash path (the actions write their dumps without allocating).
std::wstring WriteMiniDump(const std::wstring& path, bool full);
// "<executable path>_crashdump_yyyy.mm.dd_hh.mm.ss.dmp" with the local time.
std::wstring MakeCrashDumpName();
