// Child processes of the stand-in layer: pipes, process creation from a Windows command line, the
// process as a waitable object with its exit code, and the kill of a whole process tree.
// Everything this layer opens is close-on-exec, and a new process receives nothing but the three
// standard handles it is given. A child starts in a process group of its own (kDetachedProcess: a
// session of its own). Safe from any thread;
// one ChildProcess object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"
#include "winsim/files/unique_fd.h"
#include "winsim/process/process.h"
#include "winsim/sync/sync.h"

namespace winsim {

inline constexpr std::uint32_t kStillActive = 259;
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
// The child starts in a session of its own instead of only a process group of its own, so it
// outlives the parent's session and group (an uninstaller that removes the service that started it).
inline constexpr std::uint32_t kDetachedProcess = 0x00000008;

// As CreatePipe: a read end and a write end. `suggestedSize` asks for that pipe capacity (0: the
// default); the system may give less.
WinError CreatePipe(UniqueFd* readEnd, UniqueFd* writeEnd, std::uint32_t suggestedSize);

// As PeekNamedPipe's count of waiting bytes.
WinError BytesAvailable(int fd, std::uint32_t* count);

// As PathFileExists, for a host path or a Windows-form path (through the path mapper).
bool PathFileExists(std::wstring_view path);

// The argument vector a child's C runtime makes of a Windows command line (quotes, backslashes
// before quotes, doubled quotes inside quotes; the first word ends at the first blank or quote pair).
std::vector<std::wstring> CommandLineToArgv(std::wstring_view commandLine);

struct StartupInfo {
  // Standard handles of the child; -1 keeps the service's own.
  int stdInput = -1;
  int stdOutput = -1;
  int stdError = -1;
  std::wstring desktop;  // "station\desktop"; recorded with the window stations
};

// A started child. exited() is set (manual reset) once the process has ended. Destruction neither
// kills nor waits: a child still running is reaped when it ends.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t id() const { return pid_; }
  const Event& exited() const;
  // kStillActive while it runs; its exit code once ended; 1 when it was killed by a signal, which
  // is what a forced kill leaves.
  std::uint32_t ExitCode();

  struct State;

 private:
  friend WinError CreateProcess(std::wstring_view, std::wstring_view, const StartupInfo&, std::uint32_t,
                                std::unique_ptr<ChildProcess>*);
  ChildProcess(pid_t pid, std::shared_ptr<State> state);
  pid_t pid_;
  std::shared_ptr<State> state_;
};


// As CreateProcessW with an application name: starts `program` with the argument vector parsed
// from `commandLine`. kCreateNoWindow is implied here; kBelowNormalPriorityClass lowers the child's
// scheduling priority. Returns the Win32 error of a failed start.
WinError CreateProcess(std::wstring_view program, std::wstring_view commandLine, const StartupInfo& startup,
                       std::uint32_t creationFlags, std::unique_ptr<ChildProcess>* child);

// Windows exit codes are 32-bit, Linux ones 8-bit: CreateProcess names a fresh file in the child's
// environment under this variable, and a child that ends through ExitWithCode writes its whole code
// there. The parent reads it once the child has ended; without it the 8-bit status counts.
inline constexpr char kExitCodeFileVariable[] = "WINSIM_EXIT_CODE_FILE";

// Ends the calling process at once with the 32-bit `code` (stdio flushed; no static destructor or exit
// handler runs): written to the exit-code file when the environment names one, and the low 8 bits as
// the process status.
[[noreturn]] void ExitWithCode(std::uint32_t code);

// Kills the process `pid` and every process below it: its process group, and every descendant found
// through the parent links (also those that left the group). No command interpreter takes part.
WinError KillProcessTree(pid_t pid);

// The ids of the processes below `pid` (children, grandchildren, ...), from /proc.
std::vector<pid_t> DescendantsOf(pid_t pid);

}  // namespace winsim
