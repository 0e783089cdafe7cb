// A program that runs beside a test (an X server, a tray host, the program under test), owned by its
// process id: started at construction, ended by Stop or the destructor. Use one object from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

class BackgroundProcess {
 public:
  struct Options {
    std::filesystem::path output;  // standard output and error go to this file; empty: inherited
    int passFd = -1;               // a descriptor the child receives as descriptor 3
  };

  // Starts argv[0] (searched in PATH) with no signal blocked; throws std::runtime_error when it
  // cannot be started.
  explicit BackgroundProcess(const std::vector<std::string>& argv, const Options& options);
  explicit BackgroundProcess(const std::vector<std::string>& argv) : BackgroundProcess(argv, Options{}) {}
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the process to end by itself: its exit code (-1 when a signal ended it),
  // or nullopt while it still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  // SIGTERM, a wait of up to 30 s, then SIGKILL. The exit code; -1 when a signal ended it or it was
  // no longer ours to wait for.
  int Stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

}  // namespace testbed
