/*
 * Runs control directives that arrive over a Unix socket, on one background thread. The
 * constructor puts the socket in place and starts Serve, which polls the listener and a wake pipe
 * and hands accepted clients to Answer. Answer reads one line, applies it to the appliance and
 * sends back the result. The destructor writes to the pipe, which ends the poll in Serve as well
 * as the waits in Answer, then joins the thread and removes the socket.
 */
#include "control_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "control_client.h"
#include "script_file.h"

namespace testbed {
namespace {

namespace fs = std::filesystem;

// The reason comes from errno, so checks that fail without a system error set errno themselves
// before calling this.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("control channel: " + what + ": " + std::strerror(errno));
}

}  // namespace

ControlChannel::ControlChannel(ApplianceStandIn& appliance, const fs::path& stateDir)
    : appliance_(appliance), path_(stateDir / kControlSocketName) {
  fs::create_directories(stateDir);
  winsim::UniqueFd folder(::open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) Fail("cannot open " + stateDir.string());
  struct stat existing {};
  // Looks at the name itself, so a symbolic link here is refused as not a socket instead of being
  // followed.
  if (::fstatat(folder.get(), kControlSocketName, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      errno = EEXIST;
      Fail(path_.string() + " is not a socket");
    }
    // A connection that succeeds proves a live listener. A socket file left by an ended process
    // refuses it and is replaced by the rename below.
    if (ConnectControlSocket(stateDir).valid()) {
      errno = EADDRINUSE;
      Fail("another stand-in serves " + stateDir.string());
    }
  }
  // Bound in a private folder and renamed into place, so that the socket is never reachable with
  // wider rights than the owner's.
  std::string privateName = (stateDir / "control.XXXXXX").string();
  if (::mkdtemp(privateName.data()) == nullptr) Fail("mkdtemp in " + stateDir.string());
  const fs::path privateDir = privateName;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{privateDir};
  winsim::UniqueFd privateFd(::open(privateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!privateFd.valid()) Fail("cannot open " + privateDir.string());
  // Non-blocking, because a client may leave between poll and accept; a blocking accept would then
  // hold the thread where the wake pipe is not watched.
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_.valid()) Fail("socket");
  const sockaddr_un address = ControlSocketAddress(privateFd.get(), kControlSocketName);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  if (::fchmodat(privateFd.get(), kControlSocketName, 0600, 0) != 0) Fail("chmod");
  if (::listen(listener_.get(), 8) != 0) Fail("listen");
  if (::renameat(privateFd.get(), kControlSocketName, folder.get(), kControlSocketName) != 0)
    Fail("cannot move the socket to " + path_.string());
  struct stat placed {};
  if (::fstatat(folder.get(), kControlSocketName, &placed, AT_SYMLINK_NOFOLLOW) != 0) Fail("stat " + path_.string());
  // Device and inode identify this socket file, so the destructor can tell it from one placed
  // later under the same name.
  device_ = placed.st_dev;
  inode_ = placed.st_ino;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) Fail("pipe");
  wakeRead_.reset(pipe[0]);
  wakeWrite_.reset(pipe[1]);
  // Started last: Serve uses the listener and the pipe, and a step that throws earlier leaves no
  // running thread behind.
  thread_ = std::thread([this] { Serve(); });
}

ControlChannel::~ControlChannel() {
  // Nobody reads this byte, so the pipe stays readable and a wait that begins later ends at once
  // too.
  const char stop = 's';
  (void)!::write(wakeWrite_.get(), &stop, 1);
  if (thread_.joinable()) thread_.join();
  struct stat now {};
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) ::unlink(path_.c_str());
}

void ControlChannel::Serve() {
  for (;;) {
    pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so stopping wins over a client that is already waiting.
    if (ready[1].revents != 0) return;
    winsim::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) continue;
    Answer(client.get());
  }
}

void ControlChannel::Answer(int client) {
  // One deadline for the whole line: a client that sends a byte at a time does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + kDirectiveWait;
  std::string line;
  bool complete = false;
  // A read may pass the limit by up to 1024 bytes, so the length is checked again after the loop.
  while (!complete && line.size() <= kMaxDirectiveBytes) {
    if (!WaitForSocket(client, POLLIN, deadline, wakeRead_.get())) return;  // nothing in time: no directive
    char buffer[1024];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      complete = n == 0 && !line.empty();  // a last line without its line end counts
      if (!complete) return;
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
      // Whatever follows the first line end is dropped.
      line.resize(end);
      complete = true;
    }
  }
  std::string answer;
  if (!complete || line.size() > kMaxDirectiveBytes) {
    answer = "directive longer than " + std::to_string(kMaxDirectiveBytes) + " bytes";
  } else {
    try {
      ParseControlDirective(line)(appliance_);
      answer = "ok";
    } catch (const std::exception& e) {
      answer = e.what();
    }
  }
  answer += "\n";
  // A fresh deadline, since running the directive may have used up the first one.
  const auto sendDeadline = std::chrono::steady_clock::now() + kDirectiveWait;
  for (std::size_t done = 0; done < answer.size();) {
    const ssize_t n = ::send(client, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (!WaitForSocket(client, POLLOUT, sendDeadline, wakeRead_.get())) return;
      continue;
    }
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace testbed
