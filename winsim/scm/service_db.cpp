/*
 * Stores each service as a JSON record and its reported statuses as a log of JSON lines, in files
 * named after the folded service name. Load and Save translate between a record file and a Record
 * and must agree on the keys. A change is a Load, an edit and a Save under DbLock. Reconcile
 * corrects a loaded record whose process has gone, using the pid and start time kept in it, but
 * leaves saving to its caller. ReadStatusLog reads the log back without taking the lock.
 */
#include "winsim/scm/service_db.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/text/utf.h"

namespace winsim::scm::db {
namespace {

using nlohmann::json;

// Folding makes names case-insensitive: TestService and TESTSERVICE both lead to testservice.json.
std::filesystem::path RecordFile(std::wstring_view name) {
  return StateDir("scm/services") / (WideToUtf8(Fold(name)) + ".json");
}
std::filesystem::path StatusLogFile(std::wstring_view name) {
  return StateDir("scm/status") / (WideToUtf8(Fold(name)) + ".jsonl");
}

std::string N(const std::wstring& s) { return WideToUtf8(s); }
std::wstring W(const json& j) { return Utf8ToWide(j.get<std::string>()); }

// One layout serves both the record's status and the log lines. StatusFrom reads the same keys, so
// a key added or renamed here must change there too.
json StatusJson(const ServiceStatus& s) {
  return {{"type", s.serviceType},     {"state", s.currentState},   {"controls", s.controlsAccepted},
          {"exit", s.win32ExitCode},   {"specificExit", s.serviceSpecificExitCode},
          {"checkpoint", s.checkPoint}, {"waitHint", s.waitHint}};
}
}  // namespace

// Throws when a key is missing or has the wrong type; Load and ReadStatusLog call it inside a try
// block for that reason.
ServiceStatus StatusFrom(const nlohmann::json& j) {
  ServiceStatus s;
  s.serviceType = j.at("type");
  s.currentState = j.at("state");
  s.controlsAccepted = j.at("controls");
  s.win32ExitCode = j.at("exit");
  s.serviceSpecificExitCode = j.at("specificExit");
  s.checkPoint = j.at("checkpoint");
  s.waitHint = j.at("waitHint");
  return s;
}


// Lowers ASCII letters only, adding 32 (A is 65, a is 97). Other letters stay as they are, so
// names that differ in the case of an accented letter are different services.
std::wstring Fold(std::wstring_view name) {
  std::wstring out(name);
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  return out;
}

// One lock file covers the whole database, so changes to two different services also wait for one
// another.
FileLock DbLock() { return FileLock(StateDir("scm") / "db.lock", FileLock::Mode::kExclusive); }

WinError Load(std::wstring_view name, Record* out) {
  std::optional<std::string> text = ReadWholeFile(RecordFile(name));
  if (!text) return kErrorServiceDoesNotExist;
  // A record is a few hundred bytes; the bound leaves room for long paths and argument lists.
  if (!winsim::json::CheckBounds(*text, {.maxBytes = 1024 * 1024}).empty()) return kErrorInvalidData;
  // Parse errors, missing keys and wrong types all arrive as exceptions and become
  // kErrorInvalidData. The record is built in a local and moved out at the end, so *out is
  // untouched on failure.
  try {
    json j = json::parse(*text);
    Record r;
    const json& c = j.at("config");
    r.config.name = W(c.at("name"));
    r.config.displayName = W(c.at("displayName"));
    r.config.serviceType = c.at("serviceType");
    r.config.startType = c.at("startType");
    r.config.errorControl = c.at("errorControl");
    r.config.binaryPath = W(c.at("binaryPath"));
    r.config.loadOrderGroup = W(c.at("loadOrderGroup"));
    for (const json& d : c.at("dependencies")) r.config.dependencies.push_back(W(d));
    r.config.account = W(c.at("account"));
    r.config.description = W(c.at("description"));
    const json& f = c.at("failureActions");
    r.config.failureActions.resetPeriodSeconds = f.at("resetPeriod");
    r.config.failureActions.rebootMessage = W(f.at("rebootMessage"));
    r.config.failureActions.command = W(f.at("command"));
    for (const json& a : f.at("actions"))
      r.config.failureActions.actions.push_back({a.at("type"), a.at("delayMs")});
    const json& rt = j.at("runtime");
    r.rt.status = StatusFrom(rt.at("status"));
    r.rt.pid = rt.at("pid");
    r.rt.startTicks = rt.at("startTicks");
    r.rt.endpoint = rt.at("endpoint");
    r.rt.dispatcherReady = rt.at("dispatcherReady");
    r.rt.deletePending = rt.at("deletePending");
    for (const json& a : rt.at("args")) r.rt.args.push_back(W(a));
    *out = std::move(r);
    return kErrorSuccess;
  } catch (const std::exception&) {
    return kErrorInvalidData;
  }
}

WinError Save(const Record& r) {
  // Explicit arrays make an empty list come out as []; a default json value would be written as
  // null.
  json deps = json::array(), actions = json::array(), args = json::array();
  for (const auto& d : r.config.dependencies) deps.push_back(N(d));
  for (const auto& a : r.config.failureActions.actions) actions.push_back({{"type", a.type}, {"delayMs", a.delayMs}});
  for (const auto& a : r.rt.args) args.push_back(N(a));
  json j = {
      {"config",
       {{"name", N(r.config.name)},
        {"displayName", N(r.config.displayName)},
        {"serviceType", r.config.serviceType},
        {"startType", r.config.startType},
        {"errorControl", r.config.errorControl},
        {"binaryPath", N(r.config.binaryPath)},
        {"loadOrderGroup", N(r.config.loadOrderGroup)},
        {"dependencies", deps},
        {"account", N(r.config.account)},
        {"description", N(r.config.description)},
        {"failureActions",
         {{"resetPeriod", r.config.failureActions.resetPeriodSeconds},
          {"rebootMessage", N(r.config.failureActions.rebootMessage)},
          {"command", N(r.config.failureActions.command)},
          {"actions", actions}}}}},
      {"runtime",
       {{"status", StatusJson(r.rt.status)},
        {"pid", r.rt.pid},
        {"startTicks", r.rt.startTicks},
        {"endpoint", r.rt.endpoint},
        {"dispatcherReady", r.rt.dispatcherReady},
        {"deletePending", r.rt.deletePending},
        {"args", args}}}};
  // The file is replaced as a whole, so a reader finds the old record or the new one and not a
  // half-written mix.
  return ReplaceFileAtomically(RecordFile(r.config.name), j.dump(1) + "\n");
}

// The error_code form does not throw, and a record that is already gone is no error.
void Remove(std::wstring_view name) {
  std::error_code ec;
  std::filesystem::remove(RecordFile(name), ec);
}

std::vector<std::wstring> Names() {
  std::vector<std::wstring> names;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty range, hence an empty
  // list.
  for (const auto& e : std::filesystem::directory_iterator(StateDir("scm/services"), ec)) {
    if (e.path().extension() != ".json") continue;
    Record r;
    // Returns the name in its original spelling from the record, as the file name holds the folded
    // one. Records that do not load are left out.
    if (Load(Utf8ToWide(e.path().stem().string()), &r) == kErrorSuccess) names.push_back(r.config.name);
  }
  return names;
}

unsigned long long ProcessStartTicks(int pid) {
  if (pid <= 0) return 0;
  // A process that ends while it is read fails the read (ESRCH): it counts as gone.
  const std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const std::string& text = *stat;
  // The program name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from the last closing one. Skipping two characters past it lands on field
  // 3, the state.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  rest >> state;
  // A zombie or dead process still has its stat file but no longer runs, so it counts as gone.
  if (state == "Z" || state == "X") return 0;
  std::string field;
  // Skips 18 fields so that the next read is field 22, the start time in clock ticks.
  for (int i = 4; i < 22; ++i) rest >> field;  // fields 4..21
  unsigned long long ticks = 0;
  rest >> ticks;
  // 0 is kept for "gone", so a start time of 0 is reported as 1.
  return ticks == 0 ? 1 : ticks;
}

// A matching pid is not enough: if the record says 100 ticks and the pid now shows 900, the number
// belongs to a newer process. A startTicks of 0 means none was recorded, and any live process with
// that pid is accepted.
bool ProcessAlive(int pid, unsigned long long startTicks) {
  if (pid <= 0) return false;
  unsigned long long now = ProcessStartTicks(pid);
  return now != 0 && (startTicks == 0 || now == startTicks);
}

bool Reconcile(Record& r, bool* removed) {
  *removed = false;
  bool changed = false;
  // A record with pid 0 has no process to check and keeps its state.
  if (r.rt.status.currentState != kStopped && r.rt.pid != 0 && !ProcessAlive(r.rt.pid, r.rt.startTicks)) {
    r.rt.status.currentState = kStopped;
    r.rt.status.controlsAccepted = 0;
    r.rt.status.checkPoint = 0;
    r.rt.status.waitHint = 0;
    r.rt.status.win32ExitCode = kErrorProcessAborted;
    changed = true;
  }
  // Comes after the process check so that a service marked for deletion whose process died is
  // stopped and removed in one call.
  if (r.rt.status.currentState == kStopped && r.rt.deletePending) {
    Remove(r.config.name);
    *removed = true;
    // The file is gone already; a caller that saved the record now would bring the service back.
    return true;
  }
  return changed;
}

void AppendStatusLog(std::wstring_view name, const ServiceStatus& status, int pid) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  json line = StatusJson(status);
  line["pid"] = pid;
  line["unixMs"] = ms;
  std::string text = line.dump() + "\n";
  // Append mode and a single write of the whole line put it at the current end of the file, also
  // when another process is logging. A failure to open is dropped, and the caller is not told.
  int fd = ::open(StatusLogFile(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

std::filesystem::path OutputFile(std::wstring_view name) {
  return StateDir("scm/output") / (WideToUtf8(Fold(name)) + ".log");
}

}  // namespace winsim::scm::db

namespace winsim::scm {

// Gives an empty list when there is no log. Lines over the bounds or not parseable are passed
// over, so one bad line does not hide those after it.
std::vector<StatusReport> ReadStatusLog(std::wstring_view name) {
  std::vector<StatusReport> out;
  std::ifstream in(StateDir("scm/status") / (WideToUtf8(db::Fold(name)) + ".jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (!winsim::json::CheckBounds(line, {.maxBytes = 64 * 1024}).empty()) continue;
    try {
      nlohmann::json j = nlohmann::json::parse(line);
      out.push_back({db::StatusFrom(j), j.at("pid").get<int>(), j.at("unixMs").get<std::int64_t>()});
    } catch (const std::exception&) {
      // a torn last line of a killed writer
    }
  }
  return out;
}

}  // namespace winsim::scm
