// Network-share connection stand-in: a table of shares under the machine root (UNC prefix -> local
// folder, expected user and password, scripted results) behind the calls a program makes to connect
// a share with credentials and to end that connection. Every connection request and cancel is recorded, but never the password text; the
// table keeps only a SHA-256 digest of each expected password. Processes that share WINSIM_ROOT
// share the table; functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr WinError kErrorBadNetPath = 53;
inline constexpr WinError kErrorBadNetName = 67;
inline constexpr WinError kErrorInvalidPassword = 86;
inline constexpr WinError kErrorSessionCredentialConflict = 1219;
inline constexpr WinError kErrorLogonFailure = 1326;
inline constexpr std::uint32_t kResourceTypeDisk = 1;
inline constexpr std::uint32_t kConnectTemporary = 4;

struct NetShare {
  std::string unc;                      // "\\server\share"; matched ignoring case and separator kind
  std::filesystem::path folder;         // the local folder that stands for the share
  std::optional<std::string> user;      // expected user; none: any caller, no credentials asked
  std::optional<std::string> password;  // expected password (stored only as a digest)
  std::vector<WinError> scripted;       // results of the next connection calls, used up in order
};

// Adds or replaces the share with the same UNC prefix.
void AddNetShare(const NetShare& share);
// Makes drive `letter` a mapped network drive of `unc` (for the network-path test).
void MapNetworkDrive(char letter, std::string_view unc);
// Empties the table, the mapped drives, the connections and the call log.
void ClearNetShares();

// True for "\\server\share..." or "//server/share..." and for paths on a mapped drive letter.
bool PathIsNetworkPath(std::u16string_view path);

struct NetResource {
  std::uint32_t type = 0;
  const char16_t* local_name = nullptr;
  const char16_t* remote_name = nullptr;
};

// Connects the share named by `resource.remote_name` (the longest matching UNC prefix). Null user
// and password mean the caller's own credentials; an empty text is a given, empty value. Returns 0,
// the next scripted result, 67 for an unknown share or 1326 for wrong credentials.
WinError AddNetConnection(const NetResource& resource, const char16_t* password, const char16_t* user,
                          std::uint32_t flags);

// The system message text of `code` with its CR LF, the network codes included; empty when the
// system has none.
std::u16string NetSystemMessage(WinError code);

// Ends the connection of the share named by `name` (a UNC path below it counts, as the remote name of
// AddNetConnection did); the share's folder is no longer reachable through the path mapper. Returns
// 0, or 2250 when that share is not connected. Recorded in the call log as a cancel.
WinError CancelNetConnection(const char16_t* name, std::uint32_t flags, bool force);

inline constexpr WinError kErrorNotConnected = 2250;

enum class SecretState { kAbsent, kEmpty, kGiven };
enum class NetCallKind { kConnect, kCancel };

struct NetConnectCall {
  NetCallKind kind = NetCallKind::kConnect;
  std::string remote;               // the remote name as given
  std::optional<std::string> user;  // none when passed as null
  SecretState password = SecretState::kAbsent;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  bool local_name = false;
  WinError result = 0;
};

// Every connection request and cancel so far, oldest first.
std::vector<NetConnectCall> NetConnectCalls();

// The local folder of a connected share, for the path mapper (same signature as its resolver).
std::optional<std::filesystem::path> ResolveConnectedShare(std::string_view server, std::string_view share);

}  // namespace winsim
