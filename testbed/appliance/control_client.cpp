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

std::string ControlSocketAddress(int folderFd, const char* name) {
  std::string address = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
  return address.size() < sizeof(sockaddr_un{}.sun_path) ? address : std::string();
}

std::string SendControlDirective(const std::filesystem::path& stateDir, const std::string& directive) {
  if (directive.find_first_of("\r\n") != std::string::npos) Fail("a directive is one line");
  winsim::UniqueFd folder(::open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) Fail("cannot open the state folder " + stateDir.string() + ": " + Errno());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = ControlSocketAddress(folder.get(), kControlSocketName);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  winsim::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) Fail("socket: " + Errno());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Fail("no stand-in listens on " + (stateDir / kControlSocketName).string() + ": " + Errno());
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{socket.get(), POLLIN, 0};
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) Fail("no answer within a minute");
    char buffer[4096];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read the answer: " + Errno());
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kMaxAnswerBytes) Fail("answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes");
  }
  const std::size_t end = answer.find('\n');
  if (end == std::string::npos) Fail("the stand-in closed the connection without an answer");
  return answer.substr(0, end);
}

}  // namespace testbed
