// Which I/O failures are transient and worth a retry (connection trouble, time-outs, resource
// shortage on a share). Pure functions; safe from any thread.
#pragma once

#include <cstdint>

#include "primitives/io_error.h"

namespace rerid::util {

// True for the transient kinds (refused, reset, aborted, not connected, address in use or not
// available, broken pipe, timed out, interrupted); otherwise decided by the Windows code.
bool is_retryable_io_error(const IoError& e);
// The Windows codes that count as transient: 10001-11999, 14, 21, 53, 54, 58, 59, 64, 65, 67,
// 148, 1117, 1130, 1131, 1164, 1237, 1450-1455. Negative values are never transient.
bool is_retryable_os_error_code(int32_t code);

}  // namespace rerid::util
