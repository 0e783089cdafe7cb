/*
 * Connects and disconnects the network share behind a store path and puts the system's error codes
 * into words. Text arrives as UTF-8, is converted to UTF-16 for the winsim calls, and system
 * messages are converted back. Paths that are not network paths return early, before any
 * credential is converted. The variant that keeps the system code does the work, and the plain one
 * drops the code from its failure.
 */
#include "primitives/network_share.h"

#include "primitives/debug_text.h"
#include "winsim/shares/net_shares.h"
#include "winsim/text/utf.h"

namespace rerid::util {
namespace {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD first.
std::u16string to_utf16(std::string_view text) {
  return winsim::WideToUtf16(winsim::Utf8ToWide(display_path(std::string(text))));
}

// Strict conversion is tried first. If it throws, every surrogate is replaced, paired ones too, so
// one lone surrogate also turns a valid pair elsewhere in the text into two U+FFFD.
std::string to_utf8(std::u16string_view text) {
  try {
    return winsim::WideToUtf8(winsim::Utf16ToWide(text));
  } catch (const winsim::TextCodecError&) {
    std::u16string cleaned(text);
    for (auto& c : cleaned)
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    return winsim::WideToUtf8(winsim::Utf16ToWide(cleaned));
  }
}

// Wipes a UTF-16 copy of a secret when it goes out of scope.
struct WipedText {
  std::u16string text;
  ~WipedText() {
    // Writing through volatile keeps the compiler from dropping stores to memory that is about to
    // be freed.
    volatile char16_t* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
};

}  // namespace

std::string system_error_message(uint32_t code) {
  std::u16string text = winsim::NetSystemMessage(code);
  if (text.empty()) return "Error message format failed";
  return to_utf8(text);
}

// The retry processor stops reconnecting once a code from this list comes back. Access denied (5)
// is not in it, so that failure may be tried again.
bool is_authentication_failure_code(uint32_t code) {
  switch (code) {
    case 86:    // ERROR_INVALID_PASSWORD
    case 1326:  // ERROR_LOGON_FAILURE
    case 1327:  // ERROR_ACCOUNT_RESTRICTION
    case 1328:  // ERROR_INVALID_LOGON_HOURS
    case 1329:  // ERROR_INVALID_WORKSTATION
    case 1330:  // ERROR_PASSWORD_EXPIRED
    case 1331:  // ERROR_ACCOUNT_DISABLED
    case 1385:  // ERROR_LOGON_TYPE_NOT_GRANTED
    case 1793:  // ERROR_ACCOUNT_EXPIRED
    case 1907:  // ERROR_PASSWORD_MUST_CHANGE
    case 1909:  // ERROR_ACCOUNT_LOCKED_OUT
      return true;
    default:
      return false;
  }
}

Result<void, RemoteConnectionFailure> setup_remote_connection_with_code(std::string_view path,
                                                                        std::optional<std::string_view> login,
                                                                        std::optional<std::string_view> password) {
  std::u16string remote = to_utf16(path);
  if (!winsim::PathIsNetworkPath(remote)) return {};
  // The resource holds a bare pointer into remote, so remote must stay alive and unchanged until
  // the call returns.
  winsim::NetResource resource{winsim::kResourceTypeDisk, nullptr, remote.c_str()};
  // The optional keeps "no login" (null) apart from an empty login (pointer to an empty text).
  std::optional<std::u16string> user;
  if (login) user = to_utf16(*login);
  WipedText secret;
  if (password) secret.text = to_utf16(*password);
  uint32_t code = winsim::AddNetConnection(resource, password ? secret.text.c_str() : nullptr,
                                           user ? user->c_str() : nullptr, winsim::kConnectTemporary);
  if (code == 0) return {};
  return err(RemoteConnectionFailure{
      UtilError::remote_path_auth_error("setup remote connection", "WNetAddConnection2W call failed with code " +
                                                                       std::to_string(code) + ": " +
                                                                       system_error_message(code)),
      code});
}

Result<void, UtilError> setup_remote_connection(std::string_view path, std::optional<std::string_view> login,
                                                std::optional<std::string_view> password) {
  auto r = setup_remote_connection_with_code(path, login, password);
  if (!r.ok()) return err(std::move(r).error().error);
  return {};
}

// The result of the cancel call is dropped, so callers cannot learn whether a connection was
// ended.
void cancel_remote_connection(std::string_view path) {
  std::u16string remote = to_utf16(path);
  if (!winsim::PathIsNetworkPath(remote)) return;
  (void)winsim::CancelNetConnection(remote.c_str(), 0, true);
}

}  // namespace rerid::util
