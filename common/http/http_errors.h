// Error codes of the HTTP client beyond those of the sockets: Win32 codes whose message is the
// system's own text (the time-out is 10060), and the body framing failures. Categories are
// process-wide constants, safe from any thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

// Win32 error codes; message() is the system message text without its line end and final period.
const boost::system::error_category& Win32ErrorCategory();

inline constexpr std::uint32_t kWsaConnectionTimedOut = 10060;

inline boost::system::error_code ConnectionTimedOutError() {
  return {static_cast<int>(kWsaConnectionTimedOut), Win32ErrorCategory()};
}

// The text a log line shows for `ec`: operating system errors as the Windows system text of their
// Win32 code where the system table has one, everything else as its category's message.
std::string ErrorText(const boost::system::error_code& ec);

enum class HttpBodyError {
  kCutShort = 1,     // the stream ended before the length the answer announced
  kBadChunk,         // chunked transfer-encoding that does not parse
  kBadLength,        // a Content-Length that is not a decimal number
  kOutputFailed,     // the caller's output stream took no more (full, failed or past its cap)
};

const boost::system::error_category& HttpBodyErrorCategory();

inline boost::system::error_code MakeErrorCode(HttpBodyError error) {
  return {static_cast<int>(error), HttpBodyErrorCategory()};
}
