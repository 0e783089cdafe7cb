/*
 * Spawns a program and follows it by polling waitpid. A child can be reaped only once, so the
 * first result is kept in exitCode_, which WaitFor and Stop consult before they use the process
 * id. Stop relies on WaitFor for its grace period and clears pid_ at the end, so the destructor's
 * call after an explicit Stop does nothing.
 */
#include "testbed/process/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testbed {
namespace {

using namespace std::chrono_literals;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("BackgroundProcess: no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The duplicate does not inherit close-on-exec, so descriptor 3 stays open in the new program.
  if (options.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // The signal mask survives exec; a SIGTERM blocked in the calling thread would otherwise stay
  // blocked in the child and hold up Stop.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int error = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

std::optional<int> BackgroundProcess::WaitFor(std::chrono::milliseconds limit) {
  if (exitCode_ || pid_ <= 0) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // ECHILD means the child is no longer there to wait for; storing -1 ends the polling for good.
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      exitCode_ = done == pid_ ? ExitCode(status) : -1;
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

int BackgroundProcess::Stop() {
  if (pid_ <= 0) return -1;
  // A child already reaped gets no signal, because its process id may belong to another process by
  // now.
  if (!exitCode_) {
    kill(pid_, SIGTERM);
    if (!WaitFor(30s)) {
      kill(pid_, SIGKILL);
      int status = 0;
      exitCode_ = waitpid(pid_, &status, 0) == pid_ ? ExitCode(status) : -1;
    }
  }
  pid_ = -1;
  return *exitCode_;
}

}  // namespace testbed
