#include "common/logging/crash_handler.h"

#include <vector>

struct CCrashHandler::ActionList {
  std::vector<Action> actions;
};

CCrashHandler& CCrashHandler::GetInstance() {
  static CCrashHandler* instance = new CCrashHandler();
  return *instance;
}

CCrashHandler::CCrashHandler() : actions_(new ActionList) {}

void CCrashHandler::AddAction(Action action) { actions_.load()->actions.push_back(action); }
void CCrashHandler::UseFullDumps() {}
void CCrashHandler::WriteNormalDump() {}
void CCrashHandler::WriteFullDump() {}
void CCrashHandler::DeleteOldDumps() {}
void CCrashHandler::TopLevelFilter(const void*) {}
void CCrashHandler::HandleCrash(const void*) {}
std::wstring WriteMiniDump(const std::wstring&, bool) { return {}; }
std::wstring MakeCrashDumpName() { return {}; }
