/*
 * Builds a report by following source() from the error to its root cause, then adds a backtrace if
 * both the caller and the environment allow it.
 */
#include "util/error_chain.h"

#include <cstdlib>
#include <string_view>

#include "primitives/backtrace.h"

namespace rerid::util {
namespace {

bool backtrace_switched_on() {
  const char* v = std::getenv(kBacktraceVar);
  // Other values such as "false" count as on; the variable is read anew for each report that
  // allows a backtrace.
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace

std::string render_cause_chain(const ErrorValue& error) {
  std::string text = error.display();
  for (const ErrorValue* cause = error.source(); cause != nullptr; cause = cause->source())
    text += "\n    caused by: " + cause->display();
  return text;
}

std::string render_error_chain(const StoreError& error, bool backtrace_allowed) {
  std::string text = render_cause_chain(error);
  if (backtrace_allowed && backtrace_switched_on()) {
    if (const Backtrace* bt = error.backtrace()) text += "Stack Backtrace:\n\n" + bt->render();
  }
  return text;
}

}  // namespace rerid::util
