#include "control_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "winsim/files/unique_fd.h"

namespace testbed {
namespace {

constexpr auto kAnswerWait = std::chrono::minutes(1);  // agent-down waits for data connections to end
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("control channel: " + what); }

std::string Errno() { return std::strerror(errno); }

}  // namespace

sockaddr_un ControlSocketAddress(int folderFd, const char* name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Descriptor 7 and "control" give "/proc/self/fd/7/control". The descriptor must stay open until
  // bind or connect has used the address.
  const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
  // Copies at most 107 bytes, so the zeroed last byte still ends the path.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

winsim::UniqueFd ConnectControlSocket(const std::filesystem::path& stateDir) {
  winsim::UniqueFd folder(::open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return {};
  const sockaddr_un address = ControlSocketAddress(folder.get(), kControlSocketName);
  winsim::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.valid() && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Closing the socket may change errno, and callers report the reason connect gave.
    const int error = errno;
    socket.reset();
    errno = error;
  }
  return socket;
}

bool WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline, int wakeFd) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The cast drops fractions, so less than a millisecond left counts as the deadline.
    if (left <= 0) return false;
    // poll skips a negative descriptor and leaves its revents at 0, so the default wakeFd does not
    // end the wait.
    pollfd ready[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(ready, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up on `fd` also counts as ready; the caller's next recv or send then
    // reports it.
    return n > 0 && ready[1].revents == 0;
  }
}

std::string SendControlDirective(const std::filesystem::path& stateDir, const std::string& directive) {
  if (directive.find_first_of("\r\n") != std::string::npos) Fail("a directive is one line");
  winsim::UniqueFd socket = ConnectControlSocket(stateDir);
  if (!socket.valid()) Fail("no stand-in listens on " + (stateDir / kControlSocketName).string() + ": " + Errno());
  const std::string line = directive + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::send(socket.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot send the directive: " + Errno());
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(socket.get(), SHUT_WR);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (answer.find('\n') == std::string::npos) {
    if (!WaitForSocket(socket.get(), POLLIN, deadline)) Fail("no answer within a minute");
    char buffer[4096];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read the answer: " + Errno());
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kMaxAnswerBytes) Fail("answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes");
  }
  const std::size_t end = answer.find('\n');
  // A partial line is treated as no answer, because it may have been cut short.
  if (end == std::string::npos) Fail("the stand-in closed the connection without an answer");
  return answer.substr(0, end);
}

}  // namespace testbed
