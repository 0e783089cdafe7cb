#include "common/logging/crash_handler.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/module/module.h"

struct CCrashHandler::ActionList {
  std::vector<Action> actions;
};

namespace {

constexpr std::size_t kMaxPath = 260;

// The exception of the crash in progress, for the dump writer.
std::atomic<winsim::crash::ExceptionPointers*> g_currentException{nullptr};
std::atomic<std::uint32_t> g_lastError{0};

// Lists that were replaced while a crashing thread might still read them; kept, never freed.
std::mutex g_retiredLock;
std::vector<std::unique_ptr<CCrashHandler::ActionList>>* g_retired = nullptr;

template <class F>
void LogQuietly(F&& log) {
  try {
    log(CLogManager::GetInstance());
  } catch (...) {
    // No channel selected: the crash path goes on without a log.
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

CCrashHandler& CCrashHandler::GetInstance() {
  static CCrashHandler* instance = new CCrashHandler();  // lives to the exit; crashes may come late
  return *instance;
}

CCrashHandler::CCrashHandler() : actions_(new ActionList) {
  previous_ = winsim::crash::SetUnhandledExceptionFilter(&CCrashHandler::TopLevelFilter);
}

// Lists are swapped whole: a crash on another thread sees the old list or the new one.
void CCrashHandler::Replace(ActionList* list) {
  ActionList* old = actions_.exchange(list);
  std::lock_guard<std::mutex> guard(g_retiredLock);
  if (g_retired == nullptr) g_retired = new std::vector<std::unique_ptr<ActionList>>();
  g_retired->emplace_back(old);
}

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

long CCrashHandler::TopLevelFilter(winsim::crash::ExceptionPointers* pointers) {
  g_currentException.store(pointers);
  GetInstance().HandleCrash(pointers);
}

void CCrashHandler::HandleCrash(winsim::crash::ExceptionPointers* pointers) {
  if (entered_.fetch_add(1) + 1 < 2) {
    for (Action action : actions_.load()->actions) action();
  } else {
    while (entered_.load() > 1) sleep(1);
  }
  if (previous_ != nullptr) winsim::crash::SetUnhandledExceptionFilter(previous_);
  entered_.fetch_sub(1);
  if (chain_.load() && previous_ != nullptr) previous_(pointers);
  // Exit handlers are not run: a lock held by the crashed thread must not hang the exit.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

void CCrashHandler::DeleteOldDumps() {
  LogQuietly([](CLogManager& log) {
    log.LogError(kLogToFile, L"Application crashed! CurrentThread:%d\r\n", CurrentThreadId());
  });
  std::string exe = winsim::ExecutablePathUtf8();
  auto slash = exe.rfind('/');
  std::string folder = exe.substr(0, slash + 1);
  std::string prefix = Lower(exe.substr(slash + 1) + "_crashdump_");
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  std::vector<std::string> dumps;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = Lower(e->d_name);
      if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - 4, 4, ".dmp") != 0)
        continue;
      winsim::FileStatus status;
      if (files.Stat(folder + e->d_name, &status) != 0 || status.kind == winsim::FileKind::directory) continue;
      dumps.push_back(e->d_name);
    }
    closedir(dir);
  }
  std::sort(dumps.begin(), dumps.end(), [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  for (std::size_t i = 0; dumps.size() - i > 4; ++i) (void)files.Unlink(folder + dumps[i]);
}

std::wstring MakeCrashDumpName() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  return winsim::ExecutablePath() + voduzo::WinFormat(L"_crashdump_%d.%2.2d.%2.2d_%2.2d.%2.2d.%2.2d.dmp",
                                                      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                                      t.tm_sec);
}

std::wstring WriteMiniDump(const std::wstring& path, bool full) {
  static std::atomic<bool> loaded{false};
  if (!loaded.load()) {
    if (!winsim::crash::LoadDumpLibrary()) {
      g_lastError = winsim::crash::kErrorModNotFound;
      return {};
    }
    loaded = true;
  }
  std::wstring target = path.empty() ? MakeCrashDumpName() : path;
  if (target.size() >= kMaxPath) {
    g_lastError = 206;  // ERROR_FILENAME_EXCED_RANGE
    return {};
  }
  std::string bytes = WideToUtf8(target);
  // Dumps hold process memory and so secrets: owner only, also when an old file is reused. The seam's
  // real calls take no lock and allocate nothing.
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd fd;
  const winsim::OpenOptions options{
      .access = winsim::FileAccess::write, .create = true, .truncate = true, .mode = 0600};
  if (int error = files.Open(bytes, options, &fd); error != 0) {
    g_lastError = winsim::Win32ErrorFromErrno(error);
    return {};
  }
  (void)files.SetMode(fd.get(), 0600);
  if (!winsim::crash::MiniDumpWriteDump(fd.get(), getpid(), CurrentThreadId(),
                                        full ? winsim::crash::kMiniDumpFull : winsim::crash::kMiniDumpNormal,
                                        g_currentException.load())) {
    std::uint32_t code = winsim::Win32ErrorFromErrno(errno);
    (void)files.Truncate(fd.get(), 0);
    (void)files.Seek(fd.get(), 0, winsim::SeekFrom::begin, nullptr);
    std::string text = "Minidump can't be written, error: " + std::to_string(code);
    std::size_t ignored = 0;
    (void)files.Write(fd.get(), text.data(), text.size(), &ignored);
  }
  return target;
}

void CCrashHandler::WriteNormalDump() {
  DeleteOldDumps();
  std::wstring path = WriteMiniDump(L"", false);
  LogQuietly([&](CLogManager& log) {
    if (!path.empty())
      log.LogInfo(kLogToFile, L"Normal dump created at %ls\r\n", path);
    else
      log.LogWarning(kLogToFile, L"Cannot create the normal dump, error: %d\r\n", g_lastError.load());
  });
}

void CCrashHandler::WriteFullDump() {
  DeleteOldDumps();
  std::wstring path = WriteMiniDump(L"", true);
  LogQuietly([&](CLogManager& log) {
    if (!path.empty())
      log.LogInfo(kLogToFile, L"Full dump created at %ls\r\n", path);
    else
      log.LogWarning(kLogToFile, L"Cannot create the full dump, error: %d\r\n", g_lastError.load());
  });
}
