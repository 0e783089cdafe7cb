// The service database records behind the manager stand-in (internal to winsim/scm). Callers hold
// DbLock while they read-modify-write records.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "winsim/paths/state_file.h"
#include "winsim/scm/scm.h"

namespace winsim::scm::db {

struct Runtime {
  ServiceStatus status;
  int pid = 0;
  unsigned long long startTicks = 0;  // the process's start time, against pid reuse
  std::string endpoint;                // dispatcher socket of the current start
  bool dispatcherReady = false;        // the dispatcher connected for this start (kept after it died)
  bool deletePending = false;
  std::vector<std::wstring> args;
};

struct Record {
  ServiceConfig config;
  Runtime rt;
};

std::wstring Fold(std::wstring_view name);
FileLock DbLock();
// 1060 when there is no such service, 13 when its file cannot be read.
WinError Load(std::wstring_view name, Record* out);
WinError Save(const Record& record);
void Remove(std::wstring_view name);
std::vector<std::wstring> Names();

unsigned long long ProcessStartTicks(int pid);  // 0 when the process is gone or a zombie
bool ProcessAlive(int pid, unsigned long long startTicks);
// A service whose process is gone without reporting STOPPED counts as stopped (exit 1067); a
// stopped service that was marked for deletion goes. True when the record changed (or went).
bool Reconcile(Record& record, bool* removed);

void AppendStatusLog(std::wstring_view name, const ServiceStatus& status, int pid);
ServiceStatus StatusFrom(const nlohmann::json& j);
std::filesystem::path OutputFile(std::wstring_view name);

}  // namespace winsim::scm::db
