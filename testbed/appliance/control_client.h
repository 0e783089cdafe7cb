// The client side of the appliance stand-in's control channel: the Unix socket "control" in the
// stand-in's state folder, one directive line per connection, one answer line back ("ok" or the
// directive's error). Shared by `appliance-standin --send` and StandInProcess::Send. Stateless
// functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace testbed {

inline constexpr char kControlSocketName[] = "control";
// The longest directive the channel reads; a longer one is refused unread.
inline constexpr std::size_t kMaxDirectiveBytes = 4096;
// How long the channel waits for a connection's directive line.
inline constexpr std::chrono::seconds kDirectiveWait{5};

// The channel's answer to `directive`. Throws std::runtime_error when no stand-in serves the folder,
// the directive holds a line break, or no answer comes within a minute.
std::string SendControlDirective(const std::filesystem::path& stateDir, const std::string& directive);

// An AF_UNIX address for `name` in the folder open as `folderFd`: through /proc/self/fd, so that a
// long folder path does not meet sockaddr_un's 108-byte bound. Empty when it does not fit either.
std::string ControlSocketAddress(int folderFd, const char* name);

}  // namespace testbed
