/*
 * Carries one control at a time between controller and dispatcher over a local stream socket.
 * SendControl connects, writes four raw bytes and waits for a four-byte answer, while the
 * dispatcher accepts on the socket from ListenOn, then calls ReadControl and AnswerControl. Both
 * sides run on one machine, so numbers travel in its own byte order.
 */
#include "winsim/scm/endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace winsim::scm {
namespace {

socklen_t Address(const std::string& endpoint, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file, gone with the last socket.
  size_t len = std::min(endpoint.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, endpoint.data(), len);
  // The length is part of an abstract name, so the unused tail must not be counted. A 10-character
  // endpoint gives 10 + 1 beyond the offset of sun_path.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// One deadline covers the whole read, so bytes that trickle in do not extend it. A negative
// time-out waits without limit.
bool ReadFull(int fd, void* buf, size_t size, int timeoutMs) {
  auto* p = static_cast<char*>(buf);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (size > 0) {
    int left = timeoutMs < 0 ? -1
                             : static_cast<int>(std::max<long long>(
                                   0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count()));
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed before sending everything.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, size_t size) {
  auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error here rather than a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

WinError SendControl(const std::string& endpoint, std::uint32_t control, std::uint32_t timeoutMs) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorNotEnoughMemory;
  sockaddr_un addr;
  socklen_t len = Address(endpoint, &addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return kErrorServiceNotActive;
  }
  // Stands unless a full answer arrives, so a broken connection is reported as a time-out too.
  WinError result = kErrorServiceRequestTimeout;
  std::uint32_t answer = 0;
  if (WriteFull(fd, &control, sizeof control) &&
      ReadFull(fd, &answer, sizeof answer, timeoutMs == 0xFFFFFFFF ? -1 : static_cast<int>(timeoutMs)))
    result = answer;
  ::close(fd);
  return result;
}

int ListenOn(const std::string& endpoint) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  socklen_t len = Address(endpoint, &addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The five-second limit keeps a silent client from blocking the dispatcher's loop.
bool ReadControl(int fd, std::uint32_t* control) { return ReadFull(fd, control, sizeof *control, 5000); }

// A failed write is ignored, since the sender may have given up waiting.
void AnswerControl(int fd, WinError result) { WriteFull(fd, &result, sizeof result); }

}  // namespace winsim::scm
