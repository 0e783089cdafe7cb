// CCrashHandler: the process-wide unhandled-exception filter. A fatal signal or std::terminate on any
// thread runs the crash actions (dump retention and a dump beside the executable) once, then the process
// ends with exit code 1. Made on first use; actions are set during start-up and configuration and may be
// replaced while other threads run.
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

// Writes a dump to `path` (empty: MakeCrashDumpName()), readable by the owner only; the path written,
// or empty when no file was made.
std::wstring WriteMiniDump(const std::wstring& path, bool full);
// "<executable path>_crashdump_yyyy.mm.dd_hh.mm.ss.dmp" with the local time.
std::wstring MakeCrashDumpName();
