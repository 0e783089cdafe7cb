// The Win32 codes the stand-ins report for Linux errors, and the system message texts (FormatMessage
// of the system table) as Windows words them. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim {

// The Win32 code for a Linux errno value (the closest meaning; unknown values give 31, a general failure).
std::uint32_t Win32ErrorFromErrno(int errnoValue);

// The system message text of `code`, ending with CR LF as FormatMessage returns it; empty when the
// system table has no text for it.
std::wstring SystemMessageText(std::uint32_t code);

}  // namespace winsim
