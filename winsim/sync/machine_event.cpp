#include "winsim/sync/machine_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "winsim/messages/system_error.h"
#include "winsim/paths/machine_root.h"
#include "winsim/text/utf.h"

namespace winsim {

namespace {

// The FIFO of an event name: letters and digits kept, everything else as "_xx" in hexadecimal, so
// "Global\A" and "Global_A" stay apart.
std::filesystem::path FifoPath(const std::wstring& name) {
  const std::filesystem::path folder = StateDir("events");
  ::chmod(folder.c_str(), 0700);
  std::string file;
  for (unsigned char c : WideToUtf8(name)) {
    if (std::isalnum(c)) {
      file.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789abcdef";
      file += {'_', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return folder / (file + ".fifo");
}

// Reads the FIFO for good and sets the event for every byte; the read end stays open, and so does a
// write end of this process, so the FIFO never reports an end and a setter always finds a reader.
void Listen(int readFd, Event event) {
  char buffer[64];
  for (;;) {
    pollfd wait{readFd, POLLIN, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
    const ssize_t got = ::read(readFd, buffer, sizeof buffer);
    if (got > 0) event.Set();
  }
}

std::mutex g_listenersMutex;
std::map<std::wstring, Event>& Listeners() {
  static auto* listeners = new std::map<std::wstring, Event>;  // lives with the process, as the threads do
  return *listeners;
}

}  // namespace

Event OpenOrCreateMachineEvent(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(g_listenersMutex);
  auto found = Listeners().find(name);
  if (found != Listeners().end()) return found->second;
  const Event event = CreateNamedEvent(name, Event::ResetMode::kManual, false);
  const std::filesystem::path fifo = FifoPath(name);
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo.string());
  }
  const int readFd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (readFd < 0) throw std::system_error(errno, std::generic_category(), "open " + fifo.string());
  const int keepFd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (keepFd < 0) {
    const int error = errno;
    ::close(readFd);
    throw std::system_error(error, std::generic_category(), "open " + fifo.string());
  }
  std::thread(Listen, readFd, event).detach();
  Listeners().emplace(name, event);
  return event;
}

WinError SetMachineEvent(const std::wstring& name) {
  {
    std::lock_guard<std::mutex> lock(g_listenersMutex);
    auto found = Listeners().find(name);
    if (found != Listeners().end()) {
      found->second.Set();
      return kErrorSuccess;
    }
  }
  const std::filesystem::path fifo = FifoPath(name);
  // Without a reader (no process holds the event) the open fails with ENXIO.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return (errno == ENXIO || errno == ENOENT) ? kErrorFileNotFound : Win32ErrorFromErrno(errno);
  const char one = 1;
  const ssize_t written = ::write(fd, &one, 1);
  const int error = errno;
  ::close(fd);
  // A full FIFO already holds a set that the listener has still to read.
  if (written != 1 && error != EAGAIN) return Win32ErrorFromErrno(error);
  return kErrorSuccess;
}

}  // namespace winsim
