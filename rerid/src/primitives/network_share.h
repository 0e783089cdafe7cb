// Connecting the network share a store lives on, with optional credentials. Paths that are not
// network paths need nothing. The password is passed to the system only: it is never logged,
// stored or put into an error. Functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/result.h"
#include "primitives/util_error.h"

namespace rerid::util {

// The failure of a connection, with the system code that caused it.
struct RemoteConnectionFailure {
  UtilError error;  // RemotePathAuthError
  uint32_t code;
};

// Success, or RemotePathAuthError "setup remote connection" / "WNetAddConnection2W call failed
// with code <v>: <system text>". An absent login or password is passed as null, an empty one as
// an empty text; the path goes to the system unchanged (a mapped drive letter included).
Result<void, UtilError> setup_remote_connection(std::string_view path, std::optional<std::string_view> login,
                                                std::optional<std::string_view> password);

// Ends the connection set up for `path` (a no-op for a local path or one not connected).
void cancel_remote_connection(std::string_view path);
// The same, keeping the system code for callers that react to it.
Result<void, RemoteConnectionFailure> setup_remote_connection_with_code(std::string_view path,
                                                                        std::optional<std::string_view> login,
                                                                        std::optional<std::string_view> password);

// The system's text for a Windows error code, with its trailing line break;
// "Error message format failed" when the system has none.
std::string system_error_message(uint32_t code);

// Codes that mean the credentials were refused (wrong password, locked or disabled account, ...).
bool is_authentication_failure_code(uint32_t code);

}  // namespace rerid::util
