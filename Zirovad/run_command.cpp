#include "Zirovad/run_command.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "Zirovad/run_log.h"
#include "winsim/clock/clock.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/process/child_process.h"
#include "winsim/text/utf.h"

namespace zirovad {
namespace {

constexpr std::size_t kReadStep = 4096;
// How long one look at the output pipe waits before it asks whether the child has ended.
constexpr int kLookMs = 20;

// The file name behind the last separator, then the arguments with one blank in front of them.
std::string CommandLineOf(const std::string& program, const std::string& arguments) {
  const std::size_t slash = program.find_last_of("\\/");
  std::string line = slash == std::string::npos ? program : program.substr(slash + 1);
  if (!arguments.empty() && arguments.front() != ' ') line += ' ';
  return line + arguments;
}

// Copies up to kReadStep waiting bytes into the file. 0, or the error that ends the run; `*end` when
// the pipe has no writer left.
std::uint32_t ReadFromPipeToFile(int pipe, int file, bool* end) {
  char buffer[kReadStep];
  ssize_t n;
  do {
    n = ::read(pipe, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const std::uint32_t error = winsim::Win32ErrorFromErrno(errno);
    WriteLog(kLogErrors, "ReadFile in ReadFromPipeToFile returned false (0x%08x) \r\n", error);
    return error;
  }
  if (n == 0) {
    *end = true;
    return 0;
  }
  if (int e = winsim::WriteAll(winsim::CurrentFileSystem(), file, buffer, static_cast<std::size_t>(n))) {
    const std::uint32_t error = winsim::Win32ErrorFromErrno(e);
    WriteLog(kLogErrors, "WriteFile in ReadFromPipeToFile returned false (0x%08x) \r\n", error);
    return error;
  }
  return 0;
}

}  // namespace

std::uint32_t RunCommand::RunToFile(const std::string& program, const std::string& arguments,
                                    const std::string& directory, const std::string& outputName) {
  const std::optional<std::filesystem::path> outputPath = winsim::ResolveWindowsPath(directory + outputName);
  if (!outputPath) return 1;
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd output;
  winsim::OpenOptions options;
  options.access = winsim::FileAccess::readWrite;
  options.create = true;
  options.truncate = true;
  if (files.Open(outputPath->string(), options, &output) != 0) return 1;

  // Every descriptor of the process layer is close-on-exec: the child gets only its three handles.
  winsim::UniqueFd outputRead, outputWrite, inputRead, inputWrite;
  if (winsim::WinError error = winsim::CreatePipe(&outputRead, &outputWrite, 0)) {
    WriteLog(kLogErrors, "Failed to create a pipe to run a child process (CreatePipe, read) (0x%08x) \r\n", error);
    return 1;
  }
  if (winsim::WinError error = winsim::CreatePipe(&inputRead, &inputWrite, 0)) {
    WriteLog(kLogErrors, "Failed to create a pipe to run a child process (CreatePipe, write) (0x%08x) \r\n", error);
    return 1;
  }

  std::wstring wideProgram, wideLine;
  const std::string line = CommandLineOf(program, arguments);
  try {
    wideProgram = winsim::Utf8ToWide(program);
    wideLine = winsim::Utf8ToWide(line);
  } catch (const winsim::TextCodecError&) {
  }
  if (wideProgram.empty() || !winsim::PathFileExists(wideProgram)) {
    WriteLog(kLogErrors, "PathFileExists returned false for %s in CreateChildProcess \r\n", program.c_str());
    return 1;
  }
  WriteLog(kLogFacts, "Executing: %s %s\r\n", program.c_str(), line.c_str());
  winsim::StartupInfo startup;
  startup.stdInput = inputRead.get();
  startup.stdOutput = outputWrite.get();
  startup.stdError = outputWrite.get();
  std::unique_ptr<winsim::ChildProcess> child;
  if (winsim::WinError error =
          winsim::CreateProcess(wideProgram, wideLine, startup, winsim::kBelowNormalPriorityClass, &child)) {
    WriteLog(kLogErrors, "Failed to create and run a child process (CreateChildProcess) (0x%08x) \r\n", error);
    return error;
  }
  // The child holds its own ends now. Its input ends here, so a child that reads it is not left
  // waiting for a parent that never writes.
  outputWrite.reset();
  inputRead.reset();
  inputWrite.reset();

  bool pipeEnded = false;
  for (;;) {
    const bool exited = child->exited().Wait(0) == winsim::kWaitObject0;
    if (pipeEnded) {
      if (exited) break;
      child->exited().Wait(winsim::kInfinite);
      continue;
    }
    pollfd look{outputRead.get(), POLLIN, 0};
    const int ready = ::poll(&look, 1, exited ? 0 : kLookMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const std::uint32_t error = winsim::Win32ErrorFromErrno(errno);
      WriteLog(kLogErrors, "PeekNamedPipe failed in CreateChildProcess with 0x%08x \r\n", error);
      return error;
    }
    if (ready == 0) {
      if (exited) break;  // ended, and nothing waits in the pipe
      continue;
    }
    if (std::uint32_t error = ReadFromPipeToFile(outputRead.get(), output.get(), &pipeEnded)) return error;
  }
  return child->ExitCode();
}

}  // namespace zirovad
