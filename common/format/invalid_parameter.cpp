/*
 * Keeps one handler for the process in an atomic pointer and passes each report to it, with a null
 * pointer selecting the default handler.
 */
#include "common/format/invalid_parameter.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace voduzo {
namespace {

void DefaultHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned int line,
                    std::uintptr_t) {
  std::fprintf(stderr, "Invalid parameter detected in function %ls File: %ls Line: %u Expression: %ls\n",
               function ? function : L"(null)", file ? file : L"(null)", line, expression ? expression : L"(null)");
  // _exit does not flush stdio buffers, so the report is flushed first.
  std::fflush(stderr);
  _exit(3);
}

std::atomic<InvalidParameterHandler> g_handler{nullptr};

}  // namespace

InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
  return g_handler.exchange(handler);
}

void ReportInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                            unsigned int line) {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  InvalidParameterHandler handler = g_handler.load();
  (handler ? handler : DefaultHandler)(expression, function, file, line, 0);
}

}  // namespace voduzo
