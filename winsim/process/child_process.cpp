#include "winsim/process/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "winsim/messages/system_error.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/paths/state_file.h"
#include "winsim/text/utf.h"

extern char** environ;

namespace winsim {

WinError CreatePipe(UniqueFd* readEnd, UniqueFd* writeEnd, std::uint32_t suggestedSize) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Win32ErrorFromErrno(errno);
  readEnd->reset(fds[0]);
  writeEnd->reset(fds[1]);
  if (suggestedSize > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(suggestedSize));  // a hint only
  return kErrorSuccess;
}

WinError BytesAvailable(int fd, std::uint32_t* count) {
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0) return Win32ErrorFromErrno(errno);
  *count = static_cast<std::uint32_t>(waiting);
  return kErrorSuccess;
}

namespace {

std::optional<std::string> HostPath(std::wstring_view path) {
  try {
    std::optional<std::filesystem::path> host = ResolveWindowsPath(WideToUtf8(path));
    if (!host) return std::nullopt;
    return host->string();
  } catch (const TextCodecError&) {
    return std::nullopt;
  }
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

bool PathFileExists(std::wstring_view path) {
  std::optional<std::string> host = HostPath(path);
  struct stat st {};
  return host && ::stat(host->c_str(), &st) == 0;
}

std::vector<std::wstring> CommandLineToArgv(std::wstring_view line) {
  std::vector<std::wstring> argv;
  size_t i = 0;
  // The program name: quotes only delimit it; backslashes are plain characters.
  std::wstring first;
  if (i < line.size() && line[i] == L'"') {
    size_t close = line.find(L'"', i + 1);
    first = std::wstring(line.substr(i + 1, close == std::wstring_view::npos ? std::wstring_view::npos : close - i - 1));
    i = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i])) first.push_back(line[i++]);
  }
  argv.push_back(first);

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool inQuotes = false;
    while (i < line.size() && (inQuotes || !IsBlank(line[i]))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        arg.append(slashes / 2, L'\\');
        if (slashes % 2 == 1) {
          arg.push_back(L'"');
          ++i;
        } else if (inQuotes && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.push_back(L'"');  // a doubled quote inside quotes is one literal quote
          i += 2;
        } else {
          inQuotes = !inQuotes;
          ++i;
        }
      } else {
        arg.append(slashes, L'\\');
        if (i < line.size() && (inQuotes || !IsBlank(line[i]))) arg.push_back(line[i++]);
      }
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

struct ChildProcess::State {
  std::mutex lock;
  Event exited{Event::ResetMode::kManual, false};
  bool reaped = false;
  bool orphaned = false;
  std::uint32_t exitCode = kStillActive;
  std::string exitCodeFile;  // where the child may leave its whole code
  std::thread reaper;

  // Under `lock`, once the process has ended.
  void Reap(pid_t pid) {
    if (reaped) return;
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    reaped = true;
    if (got == pid && WIFEXITED(status)) exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
    else exitCode = 1;  // killed by a signal, or reaped elsewhere: what a forced kill leaves
    if (exitCodeFile.empty()) return;
    // The whole code counts only where it agrees with the status the process really ended with.
    if (got == pid && WIFEXITED(status)) {
      if (std::optional<std::string> text = ReadWholeFile(exitCodeFile)) {
        char* end = nullptr;
        const unsigned long long full = std::strtoull(text->c_str(), &end, 10);
        if (end != text->c_str() && full <= 0xFFFFFFFFull && (full & 0xFF) == exitCode)
          exitCode = static_cast<std::uint32_t>(full);
      }
    }
    ::unlink(exitCodeFile.c_str());
  }
};

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {
  // Waits for the end without reaping, so the id stays reserved (a zombie) while the tree kill
  // may still name it.
  state_->reaper = std::thread([pid, state = state_] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> hold(state->lock);
    state->exited.Set();
    if (state->orphaned) state->Reap(pid);
  });
}

ChildProcess::~ChildProcess() {
  std::thread reaper;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    reaper = std::move(state_->reaper);
    if (state_->exited.Wait(0) == kWaitObject0) {
      state_->Reap(pid_);
    } else {
      state_->orphaned = true;  // the reaper reaps it when it ends
      reaper.detach();
    }
  }
  if (reaper.joinable()) reaper.join();
}

const Event& ChildProcess::exited() const { return state_->exited; }

std::uint32_t ChildProcess::ExitCode() {
  std::lock_guard<std::mutex> hold(state_->lock);
  if (!state_->reaped && state_->exited.Wait(0) != kWaitObject0) return kStillActive;
  state_->Reap(pid_);
  return state_->exitCode;
}

WinError CreateProcess(std::wstring_view program, std::wstring_view commandLine, const StartupInfo& startup,
                       std::uint32_t creationFlags, std::unique_ptr<ChildProcess>* child) {
  std::optional<std::string> path = HostPath(program);
  if (!path) return kErrorPathNotFound;
  std::vector<std::string> args;
  try {
    for (const std::wstring& arg : CommandLineToArgv(commandLine)) args.push_back(WideToUtf8(arg));
  } catch (const TextCodecError&) {
    return kErrorInvalidParameter;
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  const int standard[3] = {startup.stdInput, startup.stdOutput, startup.stdError};
  for (int target = 0; target < 3; ++target)
    if (standard[target] >= 0) posix_spawn_file_actions_adddup2(&actions, standard[target], target);
  // Nothing else of this process reaches the child, whatever flags its descriptors carry.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (creationFlags & kDetachedProcess) {
    spawnFlags |= POSIX_SPAWN_SETSID;  // a session (and group) of its own
  } else {
    posix_spawnattr_setpgroup(&attributes, 0);
    spawnFlags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, spawnFlags);

  auto state = std::make_shared<ChildProcess::State>();
  static std::atomic<std::uint64_t> serial{0};
  state->exitCodeFile = (StateDir("exit_codes") / (std::to_string(::getpid()) + "-" +
                                                   std::to_string(serial.fetch_add(1)) + ".code"))
                            .string();
  ::unlink(state->exitCodeFile.c_str());  // a stale file of an earlier process with this id
  const std::string variable = std::string(kExitCodeFileVariable) + "=" + state->exitCodeFile;
  std::vector<char*> envp;
  const std::string prefix = std::string(kExitCodeFileVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::string_view(*entry).substr(0, prefix.size()) != prefix) envp.push_back(*entry);
  envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return Win32ErrorFromErrno(rc);

  if (creationFlags & kBelowNormalPriorityClass) {
    errno = 0;
    int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && current < 5) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 5);
  }
  child->reset(new ChildProcess(pid, std::move(state)));
  return kErrorSuccess;
}

void ExitWithCode(std::uint32_t code) {
  if (const char* file = std::getenv(kExitCodeFileVariable); file != nullptr && *file != '\0') {
    if (std::FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "%u", code);
      std::fclose(out);
    }
  }
  // At once: no static destructor or exit handler may run while other threads of the process still
  // work (a transmitter blocked in a send, the completion-port workers). Logs are written unbuffered;
  // stdio's buffers are flushed here.
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(code & 0xFF));
}

std::vector<pid_t> DescendantsOf(pid_t root) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // A process that ends while it is read fails the read (ESRCH): it is passed over.
    const std::optional<std::string> stat = ReadWholeFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat) continue;
    const std::string& text = *stat;
    size_t close = text.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent) children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

WinError KillProcessTree(pid_t pid) {
  if (pid <= 1) return kErrorInvalidParameter;
  // Find the tree first: once the child dies its children move to another parent.
  std::vector<pid_t> descendants = DescendantsOf(pid);
  ::kill(-pid, SIGKILL);
  WinError result = kErrorSuccess;
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) result = Win32ErrorFromErrno(errno);
  for (pid_t descendant : descendants) ::kill(descendant, SIGKILL);
  return result;
}

}  // namespace winsim
