// The text report of a store error with its chain of causes, for log lines and tool output:
// the error's display text, "\n    caused by: " and each cause's display text, then, when allowed
// and switched on by RERID_BACKTRACE (set, not empty, not "0"), the innermost captured backtrace.
// Pure formatting; safe from any thread.
#pragma once

#include <string>

#include "primitives/error_value.h"
#include "primitives/store_error.h"

namespace rerid::util {

std::string render_error_chain(const StoreError& error, bool backtrace_allowed);

// The chain alone, for causes that are not store errors.
std::string render_cause_chain(const ErrorValue& error);

}  // namespace rerid::util
