// The client side of the appliance stand-in's control channel: the Unix socket "control" in the
// stand-in's state folder, one directive line per connection, one answer line back ("ok" or the
// directive's error). Shared by `appliance-standin --send` and StandInProcess::Send. Stateless
// functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <sys/un.h>

#include "winsim/files/unique_fd.h"

namespace testbed {

inline constexpr char kControlSocketName[] = "control";
// The longest directive the channel reads; a longer one is refused unread.
inline constexpr std::size_t kMaxDirectiveBytes = 4096;
// How long the channel waits for a connection's directive line.
inline constexpr std::chrono::seconds kDirectiveWait{5};

// The channel's answer to `directive`. Throws std::runtime_error when no stand-in serves the folder,
// the directive holds a line break, or no answer comes within a minute.
std::string SendControlDirective(const std::filesystem::path& stateDir, const std::string& directive);

// The AF_UNIX address of the socket `name` (a short name) in the folder open as `folderFd`: through
// /proc/self/fd, so that a long folder path does not meet sockaddr_un's 108-byte bound.
sockaddr_un ControlSocketAddress(int folderFd, const char* name);

// A connection to the control socket of `stateDir`; not valid (errno set) when none could be made.
winsim::UniqueFd ConnectControlSocket(const std::filesystem::path& stateDir);

// Waits until `fd` is ready for `events`; false at `deadline`, or at once when `wakeFd` (ignored when
// negative) becomes readable.
bool WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline, int wakeFd = -1);

}  // namespace testbed
