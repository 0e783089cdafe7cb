#include "common/logging/crash_handler.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/crash/dump_folder.h"
#include "winsim/crash/fixed_text.h"
#include "winsim/crash/local_clock.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/module/module.h"

using winsim::crash::FixedText;
using winsim::crash::FixedTextBuffer;

struct CCrashHandler::ActionList {
  std::vector<Action> actions;
};

namespace {

constexpr std::size_t kMaxPath = 260;  // wide characters of a dump's whole path
constexpr std::uint32_t kErrorFilenameExcedRange = 206;
constexpr int kMaxNameSuffix = 99;
constexpr int kKeptOldDumps = 4;  // the dump written next makes five
constexpr std::size_t kNameBytes = NAME_MAX + 1;
constexpr std::size_t kTailBytes = 64;  // "_crashdump_yyyy.mm.dd_hh.mm.ss_nn.dmp"

// Where the crash path's log lines go.
struct LogTarget {
  bool console = false;
  std::string file;
};

// The exception of the crash in progress, for the dump writer.
std::atomic<winsim::crash::ExceptionPointers*> g_currentException{nullptr};
std::atomic<std::uint32_t> g_lastError{0};
std::atomic<bool> g_libraryLoaded{false};
std::atomic<const LogTarget*> g_logTarget{nullptr};

// Lists and targets that were replaced while a crashing thread might still read them; kept, never freed.
std::mutex g_retiredLock;
std::vector<std::unique_ptr<CCrashHandler::ActionList>>* g_retiredActions = nullptr;
std::vector<std::unique_ptr<const LogTarget>>* g_retiredTargets = nullptr;

// What the crash path needs of the executable and its folder, made before any crash.
struct CrashPlan {
  winsim::crash::DumpFolder folder;  // the executable's folder
  winsim::crash::LocalClock clock;
  std::wstring exePath;
  std::string exeName;          // the executable's file name (UTF-8): dumps are named from it
  std::string exeLogText;       // the executable's path as log lines show it
  std::string dumpPrefixLower;  // "<exe name>_crashdump_", lower case
};

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

CrashPlan& Plan() {
  static CrashPlan* plan = [] {
    auto* made = new CrashPlan();  // lives to the exit, as the handler: crashes may come late
    made->exePath = winsim::ExecutablePath();
    const std::string exe = winsim::ExecutablePathUtf8();
    const auto slash = exe.rfind('/');
    made->exeName = exe.substr(slash + 1);
    made->exeLogText = LogBytes(made->exePath);
    made->dumpPrefixLower = made->exeName + "_crashdump_";
    for (char& c : made->dumpPrefixLower) c = LowerAscii(c);
    (void)made->folder.Open(slash == std::string::npos ? "." : exe.substr(0, slash + 1).c_str());
    made->clock.Prepare();
    return made;
  }();
  return *plan;
}

// The real file calls allocate nothing and take no lock.
void WriteAll(int fd, std::string_view text) {
  (void)winsim::WriteAll(winsim::RealFileSystem(), fd, text.data(), text.size());
}

// One crash log line where the logger front would put it: the text alone in foreground mode, else
// a line in the log file's format, appended with one write as the logger's own lines are.
void CrashLog(int level, std::string_view text) {
  const LogTarget* target = g_logTarget.load();
  if (target == nullptr) return;
  if (target->console) {
    WriteAll(STDOUT_FILENO, text);
    return;
  }
  if (target->file.empty()) return;
  winsim::UniqueFd file(::open(target->file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644));
  if (!file.valid()) return;
  FixedTextBuffer<1024> line;
  AppendLogLinePrefix(line, Plan().clock.Now(), CurrentThreadId(), level);
  line.Add(text);
  (void)!::write(file.get(), line.c_str(), line.size());
}

// "_crashdump_yyyy.mm.dd_hh.mm.ss" for `time`.
void AppendDumpStamp(FixedText& text, const winsim::crash::CivilTime& time) {
  text.Add("_crashdump_").AddDecimal(time.year).Add('.').AddDecimal(time.month, 2).Add('.').AddDecimal(time.day, 2);
  text.Add('_').AddDecimal(time.hour, 2).Add('.').AddDecimal(time.minute, 2).Add('.').AddDecimal(time.second, 2);
}

bool LoadDumpLibraryOnce() {
  if (g_libraryLoaded.load()) return true;
  if (!winsim::crash::LoadDumpLibrary()) {
    g_lastError = winsim::crash::kErrorModNotFound;
    return false;
  }
  g_libraryLoaded = true;
  return true;
}

// Creates a new dump file beside the executable, never over another one; `tail` receives what follows
// the executable's path ("_crashdump_....dmp"). The descriptor, or -1 with g_lastError set.
int CreateDumpFile(CrashPlan& plan, FixedText& tail) {
  FixedTextBuffer<kTailBytes> stamp;
  AppendDumpStamp(stamp, plan.clock.Now());
  FixedTextBuffer<kNameBytes> name;
  for (int n = 0; n <= kMaxNameSuffix; ++n) {
    tail.Clear();
    tail.Add(stamp.view());
    if (n > 0) tail.Add('_').AddDecimal(n, 2);
    tail.Add(".dmp");
    name.Clear();
    name.Add(plan.exeName).Add(tail.view());
    if (plan.exePath.size() + tail.size() >= kMaxPath || name.truncated()) {
      g_lastError = kErrorFilenameExcedRange;
      return -1;
    }
    int fd = plan.folder.CreateNew(name.c_str());
    if (fd >= 0) return fd;
    if (fd != -EEXIST) {
      g_lastError = winsim::Win32ErrorFromErrno(-fd);
      return -1;
    }
  }
  g_lastError = winsim::Win32ErrorFromErrno(EEXIST);
  return -1;
}

// The dump, or the text of why it could not be written in its place.
void WriteDumpBody(int fd, bool full) {
  if (winsim::crash::MiniDumpWriteDump(fd, getpid(), CurrentThreadId(),
                                       full ? winsim::crash::kMiniDumpFull : winsim::crash::kMiniDumpNormal,
                                       g_currentException.load()))
    return;
  const std::uint32_t code = winsim::Win32ErrorFromErrno(errno);
  (void)!::ftruncate(fd, 0);
  (void)::lseek(fd, 0, SEEK_SET);
  FixedTextBuffer<64> text;
  text.Add("Minidump can't be written, error: ").AddUnsigned(code);
  WriteAll(fd, text.view());
}

// The dump action after retention: a new dump beside the executable and its log line.
void WriteDumpAndLog(bool full) {
  FixedTextBuffer<kTailBytes> tail;
  int fd = LoadDumpLibraryOnce() ? CreateDumpFile(Plan(), tail) : -1;
  if (fd >= 0) {
    {
      winsim::UniqueFd file(fd);
      WriteDumpBody(file.get(), full);
    }
    FixedTextBuffer<kMaxPath + 64> line;
    line.Add(full ? "Full dump created at " : "Normal dump created at ").Add(Plan().exeLogText).Add(tail.view());
    CrashLog(kLogInfo, line.Add("\r\n").view());
  } else {
    FixedTextBuffer<64> line;
    line.Add(full ? "Cannot create the full dump, error: " : "Cannot create the normal dump, error: ");
    line.AddDecimal(static_cast<int>(g_lastError.load())).Add("\r\n");
    CrashLog(kLogWarning, line.view());
  }
}

bool IsDumpName(const CrashPlan& plan, const char* name) {
  const std::string& prefix = plan.dumpPrefixLower;
  const std::size_t length = std::strlen(name);
  if (length < prefix.size() + 4) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(name[i]) != prefix[i]) return false;
  const char* end = name + length - 4;
  return end[0] == '.' && LowerAscii(end[1]) == 'd' && LowerAscii(end[2]) == 'm' && LowerAscii(end[3]) == 'p';
}

// Order of names ignoring case (the time stamp makes it oldest first); exact bytes break ties.
int CompareDumpNames(const char* a, const char* b) {
  for (std::size_t i = 0;; ++i) {
    const auto x = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return std::strcmp(a, b);
  }
}

// Retention state: the newest dump names met so far, newest first, and the number of dumps. Used by
// the one thread on the crash path.
struct Retention {
  CrashPlan* plan = nullptr;
  char newest[kKeptOldDumps][kNameBytes];
  int kept = 0;
  std::size_t dumps = 0;
};
Retention g_retention;

void CountDump(const char* name, void* context) {
  Retention& r = *static_cast<Retention*>(context);
  if (!IsDumpName(*r.plan, name)) return;
  ++r.dumps;
  int at = r.kept;
  while (at > 0 && CompareDumpNames(name, r.newest[at - 1]) > 0) --at;
  if (at >= kKeptOldDumps) return;
  for (int i = std::min(r.kept, kKeptOldDumps - 1); i > at; --i) std::memcpy(r.newest[i], r.newest[i - 1], kNameBytes);
  std::strncpy(r.newest[at], name, kNameBytes - 1);
  r.newest[at][kNameBytes - 1] = '\0';
  r.kept = std::min(r.kept + 1, kKeptOldDumps);
}

void RemoveOlderDump(const char* name, void* context) {
  Retention& r = *static_cast<Retention*>(context);
  if (!IsDumpName(*r.plan, name)) return;
  for (int i = 0; i < r.kept; ++i)
    if (std::strcmp(name, r.newest[i]) == 0) return;
  (void)r.plan->folder.Remove(name);
}

template <class T>
void Retire(std::vector<std::unique_ptr<T>>*& retired, T* old) {
  std::lock_guard<std::mutex> guard(g_retiredLock);
  if (retired == nullptr) retired = new std::vector<std::unique_ptr<T>>();
  retired->emplace_back(old);
}

}  // namespace

CCrashHandler& CCrashHandler::GetInstance() {
  static CCrashHandler* instance = new CCrashHandler();  // lives to the exit; crashes may come late
  return *instance;
}

CCrashHandler::CCrashHandler() : actions_(new ActionList) {
  (void)Plan();  // prepared before the filter can run
  previous_ = winsim::crash::SetUnhandledExceptionFilter(&CCrashHandler::TopLevelFilter);
}

// Lists are swapped whole: a crash on another thread sees the old list or the new one.
void CCrashHandler::Replace(ActionList* list) { Retire(g_retiredActions, actions_.exchange(list)); }

void CCrashHandler::AddAction(Action action) {
  auto* list = new ActionList(*actions_.load());
  list->actions.push_back(action);
  Replace(list);
}

void CCrashHandler::UseFullDumps() {
  const ActionList* current = actions_.load();
  if (current->actions.size() == 1 && current->actions[0] == &CCrashHandler::WriteFullDump) return;
  Replace(new ActionList{{&CCrashHandler::WriteFullDump}});
}

void CCrashHandler::SetLogTarget(bool console, const std::string& logFile) {
  const LogTarget* old = g_logTarget.exchange(new LogTarget{console, logFile});
  if (old != nullptr) Retire(g_retiredTargets, old);
}

WINSIM_CRASH_PATH long CCrashHandler::TopLevelFilter(winsim::crash::ExceptionPointers* pointers) {
  g_currentException.store(pointers);
  GetInstance().HandleCrash(pointers);
}

WINSIM_CRASH_PATH void CCrashHandler::HandleCrash(winsim::crash::ExceptionPointers* pointers) {
  if (entered_.fetch_add(1) + 1 < 2) {
    winsim::crash::FlushStandardStreams();  // what the process printed before comes before the crash lines
    for (Action action : actions_.load()->actions) action();
  } else {
    while (entered_.load() > 1) sleep(1);
  }
  if (previous_ != nullptr) winsim::crash::SetUnhandledExceptionFilter(previous_);
  entered_.fetch_sub(1);
  if (chain_.load() && previous_ != nullptr) previous_(pointers);
  // Exit handlers are not run: a lock held by the crashed thread must not hang the exit.
  winsim::crash::FlushStandardStreams();
  _exit(1);
}

void CCrashHandler::DeleteOldDumps() {
  FixedTextBuffer<64> text;
  text.Add("Application crashed! CurrentThread:").AddDecimal(static_cast<int>(CurrentThreadId())).Add("\r\n");
  CrashLog(kLogError, text.view());
  Retention& r = g_retention;
  r.plan = &Plan();
  r.kept = 0;
  r.dumps = 0;
  if (r.plan->folder.ForEachFile(&CountDump, &r) != 0 || r.dumps <= static_cast<std::size_t>(kKeptOldDumps)) return;
  (void)r.plan->folder.ForEachFile(&RemoveOlderDump, &r);
}

std::wstring MakeCrashDumpName() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  FixedTextBuffer<kTailBytes> stamp;
  AppendDumpStamp(stamp, winsim::crash::CivilFromTm(local, 0));
  return winsim::ExecutablePath() + Utf8ToWide(stamp.view()) + L".dmp";
}

std::wstring WriteMiniDump(const std::wstring& path, bool full) {
  if (!LoadDumpLibraryOnce()) return {};
  if (path.empty()) {
    FixedTextBuffer<kTailBytes> tail;
    int fd = CreateDumpFile(Plan(), tail);
    if (fd < 0) return {};
    winsim::UniqueFd file(fd);
    WriteDumpBody(file.get(), full);
    return Plan().exePath + Utf8ToWide(tail.view());
  }
  if (path.size() >= kMaxPath) {
    g_lastError = kErrorFilenameExcedRange;
    return {};
  }
  // A named file is made or replaced. Dumps hold process memory and so secrets: owner only, also when
  // an old file is reused.
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd fd;
  const winsim::OpenOptions options{
      .access = winsim::FileAccess::write, .create = true, .truncate = true, .mode = 0600};
  if (int error = files.Open(WideToUtf8(path), options, &fd); error != 0) {
    g_lastError = winsim::Win32ErrorFromErrno(error);
    return {};
  }
  (void)files.SetMode(fd.get(), 0600);
  WriteDumpBody(fd.get(), full);
  return path;
}

void CCrashHandler::WriteNormalDump() {
  DeleteOldDumps();
  WriteDumpAndLog(false);
}

void CCrashHandler::WriteFullDump() {
  DeleteOldDumps();
  WriteDumpAndLog(true);
}
