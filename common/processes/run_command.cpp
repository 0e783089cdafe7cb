/*
 * Starts a program as a child process and collects what it writes, in memory or in a file. Each
 * run takes one path: the entry point clears the old output and opens the file if one is wanted,
 * Execute makes the pipes and picks the reader, and CreateChildProcess starts the child and loops
 * over waiting, killing and reading until the child has ended. The descriptors and the last error
 * are members shared by these steps, so one object cannot serve two runs at once. The handles are
 * closed before a waiting thread is signalled.
 */
#include "common/processes/run_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "common/logging/log_manager.h"
#include "common/processes/private_desktop.h"
#include "winsim/clock/clock.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/text/utf.h"

namespace {

constexpr std::uint32_t kOutputPipeSize = 1048576;
// Upper bound of one wait. It also bounds how long output can sit in the pipe before the next
// read, and how late a passed time limit is noticed.
constexpr std::uint32_t kWaitPassMs = 50;
constexpr std::uint32_t kReadChunk = 4096;
constexpr std::uint32_t kWaitAbandoned = 0x80;

// The program path's last component: what follows the last separator, or the whole path.
std::wstring LastComponent(const std::wstring& program) {
  // Both separators count: "C:\Tools/a.exe" gives "a.exe". A path that ends in a separator gives
  // an empty string.
  size_t cut = program.find_last_of(L"\\/");
  return cut == std::wstring::npos ? program : program.substr(cut + 1);
}

// A single write may take fewer bytes than asked, so the loop moves on by what was taken, and an
// interrupted call is repeated. On failure errno is left as the write set it, because Drain turns
// it into the result.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Parts that are zero are left out, so 7205 gives "2 hours 5 seconds". The seconds part appears
// for zero only when nothing stands before it, which leaves a trailing blank in cases such as 60,
// "1 minutes ".
std::string FormatDuration(std::uint64_t seconds) {
  std::string text;
  if (seconds >= 3600) {
    text += std::to_string(seconds / 3600) + " hours ";
    seconds %= 3600;
  }
  if (seconds >= 60) {
    text += std::to_string(seconds / 60) + " minutes ";
    seconds %= 60;
  }
  if (seconds != 0 || text.empty()) text += std::to_string(seconds) + " seconds";
  return text;
}

RunCommand::RunCommand() = default;

RunCommand::~RunCommand() { CloseHandles(); }

// Leaves `output` alone, so the caller can still read it after the run. Some members may already
// be empty here: the write end of the child's input is closed as soon as the child has started.
void RunCommand::CloseHandles() {
  childInputRead.reset();
  inputWrite.reset();
  outputRead.reset();
  childOutputWrite.reset();
  outputFile.reset();
}

int RunCommand::Run(std::uint32_t options, const std::wstring& program, const std::wstring& arguments) {
  // Cleared before anything can fail, so a run that never starts its child does not show the text
  // of the run before.
  output.clear();
  int result = Execute(false, nullptr, options, kRunNoTimeout, program, arguments);
  CloseHandles();
  return result;
}

int RunCommand::RunAndSignal(const std::wstring& program, const std::wstring& arguments, int* result,
                             const winsim::Event* done, const winsim::Event* stop, std::uint32_t options) {
  output.clear();
  int code = Execute(false, stop, options, kRunNoTimeout, program, arguments);
  CloseHandles();
  // The result is stored before the event is set, so a starter woken by `done` can read both
  // `*result` and `output` at once. Reversing the two lines would let it read a stale value.
  if (result != nullptr) *result = code;
  if (done != nullptr) done->Set();
  return code;
}

int RunCommand::RunToFile(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                          const std::wstring& fileName, std::uint32_t options, std::uint32_t timeoutSeconds) {
  output.clear();
  // Stays 1 when the output file cannot be opened; the child is then not started and no message is
  // logged on this path.
  int result = 1;
  if (CreateOutputFile(folder, fileName)) result = Execute(true, nullptr, options, timeoutSeconds, program, arguments);
  CloseHandles();
  return result;
}

int RunCommand::RunToFileAndSignal(const std::wstring& program, const std::wstring& arguments,
                                   const std::wstring& folder, const std::wstring& fileName, int* result,
                                   const winsim::Event* done, const winsim::Event* stop, std::uint32_t options) {
  output.clear();
  int code = 1;
  if (CreateOutputFile(folder, fileName)) code = Execute(true, stop, options, kRunNoTimeout, program, arguments);
  CloseHandles();
  // Reached after a failed file open too, so a starter waiting for `done` is woken even though no
  // child ran.
  if (result != nullptr) *result = code;
  if (done != nullptr) done->Set();
  return code;
}

int RunCommand::RunTool(const std::wstring& program, const std::wstring& arguments) {
  return Run(kRunAllPipes, program, arguments);
}

int RunCommand::RunToolToFile(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                              const std::wstring& fileName, int* result, const winsim::Event* done,
                              const winsim::Event* stop) {
  return RunToFileAndSignal(program, arguments, folder, fileName, result, done, stop, kRunAllPipes);
}

// Joins the two strings as they are, without adding a separator, and maps the Windows path to a
// local one. Text that cannot be converted and a path without a mapping both count as failure.
bool RunCommand::CreateOutputFile(const std::wstring& folder, const std::wstring& fileName) {
  std::optional<std::filesystem::path> path;
  try {
    path = winsim::ResolveWindowsPath(winsim::WideToUtf8(folder + fileName));
  } catch (const winsim::TextCodecError&) {
    return false;
  }
  if (!path) return false;
  // Truncating drops what an earlier run left in the file. Close-on-exec keeps this descriptor out
  // of the child, which writes to the pipe and not to the file.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  outputFile.reset(fd);
  return true;
}

int RunCommand::Execute(bool toFile, const winsim::Event* stop, std::uint32_t options, std::uint32_t timeoutSeconds,
                        const std::wstring& program, const std::wstring& arguments) {
  CLogManager& log = CLogManager::GetInstance();
  // Reset for each run, so the message below cannot report the error of an earlier one.
  lastError = 0;
  // Every end is close-on-exec; the child receives its own ends as its standard handles only.
  if (winsim::WinError error = winsim::CreatePipe(&outputRead, &childOutputWrite, kOutputPipeSize)) {
    log.LogError(kLogToFile, L"Failed to create a pipe to run a child process (CreatePipe, read) (0x%08lx) \r\n", error);
    return 1;
  }
  // When this second pipe fails, the first one is still open; the entry point closes it through
  // CloseHandles after the return.
  if (winsim::WinError error = winsim::CreatePipe(&childInputRead, &inputWrite, 0)) {
    log.LogError(kLogToFile, L"Failed to create a pipe to run a child process (CreatePipe, write) (0x%08lx) \r\n",
                 error);
    return 1;
  }
  // The reader is chosen once here and called on each pass of the wait loop. It returns 0 to go
  // on; any other value ends the run and becomes its result.
  std::function<int()> reader = toFile ? std::function<int()>([this] { return ReadFromPipeToFile(); })
                                       : std::function<int()>([this] { return ReadFromPipe(); });
  int result = CreateChildProcess(stop, options, timeoutSeconds, program, arguments, reader);
  // A child's own non-zero exit code lands here as well: one that simply exits with 3 is logged
  // with error=0x00000000 and result=3.
  if (result != 0) {
    log.LogError(kLogToFile,
                 L"Failed to create and/or run a child process (CreateChildProcess) (error=0x%08lx, result=%d) \r\n",
                 lastError, result);
  }
  return result;
}

int RunCommand::CreateChildProcess(const winsim::Event* stop, std::uint32_t options, std::uint32_t timeoutSeconds,
                                   const std::wstring& program, const std::wstring& arguments,
                                   const std::function<int()>& reader) {
  CLogManager& log = CLogManager::GetInstance();
  // Checked before the station and desktop are made, so a missing program costs nothing more than
  // this test and gets its own message.
  if (!winsim::PathFileExists(program)) {
    lastError = winsim::kErrorFileNotFound;
    log.LogError(kLogToFile, L"PathFileExists returned false for %s in CreateChildProcess \r\n", program);
    return 1;
  }
  // The child sees the program's file name as its first word, then the arguments after one blank.
  std::wstring commandLine;
  try {
    commandLine = LastComponent(program);
    // A blank the caller already put in front is kept and not doubled: "-x" and " -x" both give
    // "a.exe -x".
    if (!arguments.empty() && arguments[0] != L' ') commandLine += L' ';
    commandLine += arguments;
  } catch (const std::bad_alloc&) {
    return 1;
  }

  winsim::StartupInfo startup;
  startup.stdInput = (options & kRunStdinPipe) ? childInputRead.get() : -1;
  startup.stdOutput = (options & kRunStdoutPipe) ? childOutputWrite.get() : -1;
  // Standard error follows standard output: into the pipe when that is piped, else to the
  // service's own standard output. With all three bits set both streams share one pipe, so their
  // text arrives mixed in the order written.
  startup.stdError = (options & kRunStderrToStdout) ? ((options & kRunStdoutPipe) ? childOutputWrite.get() : STDOUT_FILENO)
                                                    : -1;

  // Released in reverse order of declaration: the child first, then the desktop, the station last,
  // so the process stays on the private station while the child runs.
  std::optional<PrivateStationShare> station = PrivateStationShare::Acquire();
  if (!station) return 1;
  std::optional<PrivateDesktop> desktop = PrivateDesktop::Create();
  if (!desktop) return 1;
  startup.desktop = station->name() + L"\\" + desktop->name();

  log.LogRaw(kLogToFile, L"Executing: %s %s\r\n", program, commandLine);
  std::unique_ptr<winsim::ChildProcess> child;
  if (winsim::WinError error = winsim::CreateProcess(
          program, commandLine, startup, winsim::kCreateNoWindow | winsim::kBelowNormalPriorityClass, &child)) {
    lastError = error;
    return static_cast<int>(error);
  }
  // Nothing is ever written to the child: its input ends at once, so a child that reads it sees the end.
  inputWrite.reset();

  // The order matters: the child's end is index 0, which the loop tests as kWaitObject0, and the
  // stop event is index 1. Without a stop event, index 1 cannot come back.
  std::vector<winsim::Event> handles = {child->exited()};
  if (stop != nullptr) handles.push_back(*stop);
  // The time limit runs on the process clock, as the waits do: a time-scaled machine and a manual
  // clock end it as they end the waits.
  const winsim::SteadyClock::time_point start = winsim::SteadyClock::now();
  bool killing = false;
  for (;;) {
    // Once the kill is under way only the child's end matters; waiting on a set stop event again
    // would turn every pass into a spin.
    std::uint32_t wait = winsim::WaitAny(killing ? std::vector<winsim::Event>{child->exited()} : handles, kWaitPassMs);
    // Whole seconds, rounded down, and the limit must be exceeded: with a limit of 10, a child at
    // 10.9 s counts as 10 and runs on, and at 11.0 s it is killed.
    auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(winsim::SteadyClock::now() - start).count());
    bool timedOut = timeoutSeconds != kRunNoTimeout && elapsed > timeoutSeconds;
    // The kill is repeated on each pass until the child's end is seen, while the reason is logged
    // only on the first. When the time-out and the stop event coincide, the time-out is the reason
    // logged.
    if (killing || wait == 1 || timedOut) {
      if (winsim::WinError error = winsim::KillProcessTree(child->id())) lastError = error;
      if (!killing) {
        if (timedOut) {
          log.LogError(kLogToFile, L"WaitForSingleObject aborted after %S in CreateChildProcess with %ld (0x%08lx) \r\n",
                       FormatDuration(elapsed), wait, lastError);
        } else {
          log.LogRaw(kLogToFile, L"An interrupt signal was sent to running process \r\n");
        }
        killing = true;
      }
    }
    if (wait == winsim::kWaitFailed || wait == kWaitAbandoned) {
      log.LogError(kLogToFile, L"WaitForSingleObject failed in CreateChildProcess with %ld (0x%08lx) \r\n", wait,
                   lastError);
      return static_cast<int>(wait);
    }
    // Reading comes after the wait and before the exit check, so what the child wrote just before
    // it ended is still collected on the last pass. It also empties the pipe while the child runs;
    // a child facing a full pipe would block and never end.
    if (int readResult = reader()) return readResult;
    // A killed child leaves the loop here too, with the exit code the kill gave it.
    if (wait == winsim::kWaitObject0) {
      log.LogRaw(kLogToFile, L"Process exited normally\r\n");
      return static_cast<int>(child->ExitCode());
    }
  }
}

// Asks how much is waiting before each read, because this process keeps its own copy of the pipe's
// write end: the pipe never reports its end, and a read on an empty one would block the wait loop,
// stop event and time-out included.
int RunCommand::Drain(const wchar_t* readFailure, const std::function<bool(const char*, size_t)>& sink,
                      const wchar_t* writeFailure) {
  CLogManager& log = CLogManager::GetInstance();
  std::uint32_t waiting = 0;
  // A failed query counts as nothing to read, not as an error of the run.
  if (winsim::BytesAvailable(outputRead.get(), &waiting) != winsim::kErrorSuccess) return 0;
  char buffer[kReadChunk];
  while (waiting > 0) {
    // With 10000 bytes waiting the reads take 4096, 4096 and 1808. Bytes that arrive meanwhile are
    // taken as well, since the count is asked again after each read.
    ssize_t n = ::read(outputRead.get(), buffer, sizeof buffer);
    if (n < 0) {
      winsim::WinError error = winsim::Win32ErrorFromErrno(errno);
      log.LogError(kLogToFile, voduzo::RuntimeFormat(readFailure), error);
      return static_cast<int>(error);
    }
    if (n == 0) break;
    if (!sink(buffer, static_cast<size_t>(n))) {
      // errno must be read straight after the sink, before logging can change it; a sink that
      // returns false has to leave it set.
      winsim::WinError error = winsim::Win32ErrorFromErrno(errno);
      log.LogError(kLogToFile, voduzo::RuntimeFormat(writeFailure), error);
      return static_cast<int>(error);
    }
    if (winsim::BytesAvailable(outputRead.get(), &waiting) != winsim::kErrorSuccess) break;
  }
  return 0;
}

// This sink cannot return false, so the null failure message is never used.
int RunCommand::ReadFromPipe() {
  return Drain(L"ReadFile in ReadFromPipe returned false (0x%08lx) \r\n",
               [this](const char* data, size_t size) {
                 output.append(data, size);
                 return true;
               },
               nullptr);
}

int RunCommand::ReadFromPipeToFile() {
  return Drain(L"ReadFile in ReadFromPipeToFile returned false (0x%08lx) \r\n",
               [this](const char* data, size_t size) { return WriteAll(outputFile.get(), data, size); },
               L"WriteFile in ReadFromPipeToFile returned false (0x%08lx) \r\n");
}
