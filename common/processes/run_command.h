// RunCommand: runs one external program as a child process on a hidden window station and desktop,
// captures its standard output in memory or in a file, waits for it while watching an optional stop
// event and time-out, and kills its whole process tree when told to stop or when the time-out has
// passed. One object runs one child at a time and may serve several runs in turn; several objects
// may run at once on different threads.
//
// Results: the child's exit code when it ran to its end (after a kill: 1, what the kill leaves);
// otherwise 1 (output file not created, program missing, pipes, station or desktop not made), the
// Win32 error of a failed start, or the error of a failed read or write of the output. Callers must
// not read 1 alone as the child's verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "winsim/process/child_process.h"
#include "winsim/sync/sync.h"

// Option bits of every entry point; the system passes all three.
inline constexpr std::uint32_t kRunStdinPipe = 1;       // else the service's own standard input
inline constexpr std::uint32_t kRunStdoutPipe = 2;      // else the service's own standard output
inline constexpr std::uint32_t kRunStderrToStdout = 4;  // else the service's own standard error
inline constexpr std::uint32_t kRunAllPipes = 7;
inline constexpr std::uint32_t kRunNoTimeout = 0xFFFFFFFF;

class RunCommand {
 public:
  RunCommand();
  virtual ~RunCommand();
  RunCommand(const RunCommand&) = delete;
  RunCommand& operator=(const RunCommand&) = delete;

  // Output in memory; no stop event, no time-out.
  int Run(std::uint32_t options, const std::wstring& program, const std::wstring& arguments);
  // Output in memory; stores the result through `result`, then sets `done` (when given). Meant as the
  // body of a worker thread whose starter waits for `done`.
  int RunAndSignal(const std::wstring& program, const std::wstring& arguments, int* result, const winsim::Event* done,
                   const winsim::Event* stop, std::uint32_t options);
  // Output into folder + fileName (the folder with its trailing separator); the only entry point
  // with a time-out (whole seconds; kRunNoTimeout for none).
  int RunToFile(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                const std::wstring& fileName, std::uint32_t options, std::uint32_t timeoutSeconds);
  int RunToFileAndSignal(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                         const std::wstring& fileName, int* result, const winsim::Event* done,
                         const winsim::Event* stop, std::uint32_t options);

  // The tool runs of the agent: every standard handle on a pipe, standard error into the output. RunTool
  // is Run without stop event or time-out; RunToolToFile is RunToFileAndSignal. They add no message.
  int RunTool(const std::wstring& program, const std::wstring& arguments);
  int RunToolToFile(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
                    const std::wstring& fileName, int* result, const winsim::Event* done, const winsim::Event* stop);

  // Everything the child wrote in the memory modes, as raw bytes; kept until the next run.
  std::string output;

  // Closes every handle that is open; runs after every entry point and on destruction.
  void CloseHandles();

 private:
  int Execute(bool toFile, const winsim::Event* stop, std::uint32_t options, std::uint32_t timeoutSeconds,
              const std::wstring& program, const std::wstring& arguments);
  int CreateChildProcess(const winsim::Event* stop, std::uint32_t options, std::uint32_t timeoutSeconds,
                         const std::wstring& program, const std::wstring& arguments,
                         const std::function<int()>& reader);
  // Takes what the pipe holds now, 4096 bytes a read, into `sink`; 0 or the error of a failed read or
  // write. `writeFailure` is the message of a sink that fails.
  int Drain(const wchar_t* readFailure, const std::function<bool(const char*, size_t)>& sink,
            const wchar_t* writeFailure);
  int ReadFromPipe();
  int ReadFromPipeToFile();
  bool CreateOutputFile(const std::wstring& folder, const std::wstring& fileName);

  winsim::UniqueFd childInputRead;
  winsim::UniqueFd inputWrite;
  winsim::UniqueFd outputRead;
  winsim::UniqueFd childOutputWrite;
  winsim::UniqueFd outputFile;
  winsim::WinError lastError = 0;  // the last failed system call of this run, as GetLastError tells
};

// "1 hours 2 minutes 5 seconds"; 0 gives "0 seconds", 3600 gives "1 hours ".
std::string FormatDuration(std::uint64_t seconds);
