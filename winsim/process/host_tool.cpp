/*
 * Runs a program directly, without a shell, and collects its standard output through a pipe within
 * a size and a time bound. The parent reads until end of file, a failure or a passed bound, kills
 * the tool in the latter two cases, and then reaps it. The exit code is filled in only for a run
 * that stayed within the bounds and exited normally; otherwise it keeps its default.
 */
#include "winsim/process/host_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "winsim/files/unique_fd.h"

extern char** environ;

namespace winsim {

HostToolResult RunHostTool(const std::vector<std::string>& argv, std::size_t maxOutput, std::chrono::seconds limit) {
  HostToolResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in the child in the order added, so the pipe must be on descriptor 1 before
  // everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Ignored signals would otherwise stay ignored across the exec.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent holds a write end, the read below could never see end of file.
  writeEnd.reset();
  if (rc != 0) return result;

  // The bound is real time: the tool runs outside the process clock.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool overrun = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overrun = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    // Waits at most one second per round, which keeps the value within an int; the deadline is
    // checked again each time round.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      overrun = true;
      break;
    }
    if (ready <= 0) continue;
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The chunk that would pass the bound is dropped whole: with maxOutput 5000, reads of 4096 and
    // then 1000 bytes leave 4096 in the output.
    if (result.output.size() + static_cast<std::size_t>(got) > maxOutput) {
      overrun = true;
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  if (overrun) ::kill(pid, SIGKILL);
  int status = 0;
  // A killed tool is waited for too, so that no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!overrun && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace winsim
