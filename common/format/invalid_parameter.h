// The runtime library's invalid-parameter hook: checked functions of this code base (the formatter on a
// format that does not fit its arguments) report through it. One handler per process; setting it is
// thread-safe. The default handler writes the report to standard error and ends the process with 3.
#pragma once

#include <cstdint>

namespace voduzo {

using InvalidParameterHandler = void (*)(const wchar_t* expression, const wchar_t* function,
                                         const wchar_t* file, unsigned int line, std::uintptr_t reserved);

// Installs `handler` (null restores the default) and returns the one installed before.
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);

// Reports an invalid parameter to the installed handler. The handler may return; callers then give up
// the operation.
void ReportInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                            unsigned int line);

}  // namespace voduzo
