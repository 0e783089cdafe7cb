// The appliance stand-in as a child process (the appliance-standin executable), for tests whose
// peer must live outside the test process. Start returns once the child listens and has written its
// ports; Stop ends it with SIGTERM and gives its exit code. One object owns one child, and its
// destructor ends a child still running. Use one object from one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testbed/process/background_process.h"

namespace testbed {

class StandInProcess {
 public:
  struct Ports {
    int manager = 0;
    int agent = 0;
    int endpoint = 0;          // 0 when the script asked for no management service
    std::filesystem::path ca;  // the CA of the certificates the child made for itself
  };

  // The child keeps its state and ports file in `folder`; `script` is an optional script file;
  // `output`, when given, takes the child's standard output and error (else they are inherited).
  StandInProcess(std::filesystem::path executable, std::filesystem::path folder, std::filesystem::path script = {},
                 std::filesystem::path output = {});
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // Throws std::runtime_error when the child cannot start or writes no ports within 30 s.
  const Ports& Start();
  // SIGTERM, then a wait of up to 30 s (SIGKILL after it). The child's exit code; -1 when it ended by
  // a signal or was not running.
  int Stop();

  // Gives the running child one control directive (control_channel.h) and returns its answer,
  // "ok"; throws std::runtime_error with the answer when it refused the directive, or with the cause
  // when none could be given.
  std::string Send(const std::string& directive);
  // The child's state folder (--state-dir): its volume files, certificates and control socket.
  std::filesystem::path StateDir() const { return folder_ / "state"; }

  const Ports& ports() const { return ports_; }
  // The running child's process id; -1 when none runs.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::filesystem::path executable_, folder_, script_, output_;
  std::optional<BackgroundProcess> child_;
  Ports ports_;
};

}  // namespace testbed
