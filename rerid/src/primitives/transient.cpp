/*
 * Judges whether an I/O failure is worth another try, first by its portable kind, then by its
 * Windows code.
 */
#include "primitives/transient.h"

namespace rerid::util {

bool is_retryable_os_error_code(int32_t code) {
  // Both ends count: 10001 and 11999 are retryable, 10000 is not.
  if (code >= 10001 && code <= 11999) return true;
  if (code >= 1450 && code <= 1455) return true;
  switch (code) {
    case 14: case 21: case 53: case 54: case 58: case 59: case 64: case 65: case 67: case 148:
    case 1117: case 1130: case 1131: case 1164: case 1237:
      return true;
    default:
      return false;
  }
}

bool is_retryable_io_error(const IoError& e) {
  switch (e.kind()) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::AddrInUse:
    case IoErrorKind::AddrNotAvailable:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::TimedOut:
    case IoErrorKind::Interrupted:
      return true;
    default:
      break;
  }
  // A kind not listed above can still qualify by its code; an error carrying no code is not
  // retryable.
  auto code = e.windows_code();
  return code && is_retryable_os_error_code(static_cast<int32_t>(*code));
}

}  // namespace rerid::util
