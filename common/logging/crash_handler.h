// CCrashHandler: the process-wide unhandled-exception filter. A fatal signal or std::terminate on any
// thread runs the crash actions (dump retention and a dump beside the executable) once, then the process
// ends with exit code 1. Made on first use; actions are set during start-up and configuration.
#pragma once

#include <atomic>
#include <string>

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

 private:
  CCrashHandler();
  struct ActionList;
  static void TopLevelFilter(const void* exceptionPointers);
  void HandleCrash(const void* exceptionPointers);

  std::atomic<ActionList*> actions_;
  std::atomic<bool> chain_{false};
  std::atomic<int> entered_{0};
  void (*previous_)(const void*) = nullptr;
};

// Writes a dump to `path` (empty: MakeCrashDumpName()); the path written, or empty when no file was made.
std::wstring WriteMiniDump(const std::wstring& path, bool full);
// "<executable path>_crashdump_yyyy.mm.dd_hh.mm.ss.dmp" with the local time.
std::wstring MakeCrashDumpName();
