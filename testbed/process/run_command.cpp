/*
 * Runs a program to its end and returns its output, exit code and peak memory. RunCommand hands a
 * line to the shell and captures standard output alone, so a plain read loop is enough. RunProgram
 * starts an argument vector directly and serves three pipes with poll, so that neither side can
 * block the other. Both drain the output before they wait for the child, since a child facing a
 * full pipe would never exit.
 */
#include "testbed/process/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testbed {

// popen's way (/bin/sh -c, standard output into a pipe, the rest inherited), but waited for with
// wait4, whose usage counts the command's waited-for descendants too.
CommandResult RunCommand(const std::string& commandLine) {
  CommandResult result;
  int pipeFds[2];
  // Close-on-exec drops both original ends in the child; only the copy made by dup2 stays open
  // there.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const char* argv[] = {"sh", "-c", commandLine.c_str(), nullptr};
  pid_t child = -1;
  const int error =
      posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (error != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) result.out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  pid_t done;
  do {
    done = ::wait4(child, &status, 0, &usage);
  } while (done < 0 && errno == EINTR);
  // The exit code keeps its default when a signal ended the shell.
  if (done == child) {
    result.peakRssKb = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  // Sets the descriptor to -1, so a repeated Close, or the destructor after it, cannot close a
  // number that has been reused since.
  void Close(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
};

}  // namespace

CommandResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult result;
  if (argv.empty()) return result;
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return result;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too: as long as this process held the write ends, the
  // reads below would never reach end of file.
  in.Close(0);
  out.Close(1);
  err.Close(1);
  if (rc != 0) return result;

  // A child that stops reading its input must neither stall us (writes wait for room like the reads
  // do) nor kill us: SIGPIPE is held for this thread and a pending one is taken back below.
  sigset_t pipeSignal, oldMask;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
  std::size_t written = 0;
  // Without input the child sees end of file at once. Otherwise the pipe becomes non-blocking, so
  // a write takes what fits and returns.
  if (input.empty()) in.Close(1);
  else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  // Runs until both outputs have closed, even if some input is still unwritten by then.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
        // If the pipe takes 65536 of 100000 bytes, the next round offers the remaining 34464.
        if (w > 0) written += static_cast<std::size_t>(w);
        // A lasting error, such as a child that closed its input, counts as everything written, so
        // the pipe is closed and no longer polled.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size()) in.Close(1);
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out.fd[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fds[i].fd == out.fd[0] ? out : err).Close(0);
      }
    }
  }
  in.Close(1);
  sigset_t pending;
  ::sigpending(&pending);
  // Must come before the old mask is restored, or the pending SIGPIPE would be delivered at that
  // moment. The zero timeout keeps the call from waiting.
  if (::sigismember(&pending, SIGPIPE) == 1) {
    timespec now{0, 0};
    ::sigtimedwait(&pipeSignal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.peakRssKb = usage.ru_maxrss;
  return result;
}

}  // namespace testbed
