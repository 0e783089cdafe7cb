/*
 * Gives error codes their log text through two Boost.System categories, one for Win32 codes and
 * one for body failures. ErrorText sits on top: it translates errno values to Win32 codes where it
 * can and otherwise falls back to the code's own message.
 */
#include "common/http/http_errors.h"

#include <string>

#include "common/text/text_convert.h"
#include "winsim/messages/system_error.h"

namespace {

class Win32Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int value) const override {
    // Line ends go before the period because they stand behind it: "Access is denied.\r\n" becomes
    // "Access is denied".
    std::string text = WideToUtf8(winsim::SystemMessageText(static_cast<std::uint32_t>(value)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    // The cast prints the code as unsigned, so -1 shows as 4294967295.
    if (text.empty()) text = "Win32 error " + std::to_string(static_cast<std::uint32_t>(value));
    return text;
  }
};

class BodyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http body"; }
  std::string message(int value) const override {
    switch (static_cast<HttpBodyError>(value)) {
      case HttpBodyError::kCutShort:
        return "the connection closed before the announced length of the body arrived";
      case HttpBodyError::kBadChunk:
        return "the chunked transfer-encoding of the body is malformed";
      case HttpBodyError::kBadLength:
        return "the Content-Length of the answer is not a number";
      case HttpBodyError::kOutputFailed:
        return "the body could not be written to its destination";
    }
    // Reached for a number outside the enum, since an error_code can carry any int.
    return "unknown body error";
  }
};

}  // namespace

const boost::system::error_category& Win32ErrorCategory() {
  // There must be one instance, because Boost compares categories like this by address.
  static const Win32Category category;
  return category;
}

std::string ErrorText(const boost::system::error_code& ec) {
  // Codes of other categories, such as TLS errors, have their own numbering and must not be read
  // as errno values.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    const std::uint32_t code = winsim::Win32ErrorFromErrno(ec.value());
    constexpr std::uint32_t kGeneralFailure = 31;  // what an errno without a Win32 counterpart maps to
    if (code != kGeneralFailure && !winsim::SystemMessageText(code).empty()) {
      return Win32ErrorCategory().message(static_cast<int>(code));
    }
  }
  return ec.message();
}

const boost::system::error_category& HttpBodyErrorCategory() {
  static const BodyCategory category;
  return category;
}
