/*
 * Settles once per process whether stack traces are taken, walks and symbolises the stack, and
 * turns the stored frames into text. Function names, files and lines are looked up during capture
 * and copied into strings, so render and debug work from the stored frames alone. The environment
 * must be set before the first query, as later changes have no effect.
 */
#include "primitives/backtrace.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include "primitives/debug_text.h"

namespace rerid::util {
namespace {

bool decide_from_environment() {
  const char* value = std::getenv(kLibBacktraceVar);
  // The second variable counts only when the first is unset: "0" or an empty value in the first
  // gives off even if the second is "1".
  if (value == nullptr) value = std::getenv(kBacktraceVar);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

bool backtrace_capture_enabled() {
  static std::once_flag once;
  static bool enabled = false;
  // Concurrent first callers wait here until the write is done, so a plain bool is enough.
  std::call_once(once, [] { enabled = decide_from_environment(); });
  return enabled;
}

std::unique_ptr<Backtrace> Backtrace::capture_if_enabled() {
  if (!backtrace_capture_enabled()) return nullptr;
  return capture();
}

std::unique_ptr<Backtrace> Backtrace::capture() {
  // Skip this function and capture_if_enabled.
  boost::stacktrace::stacktrace trace(2, 128);
  auto bt = std::make_unique<Backtrace>();
  bt->frames_.reserve(trace.size());
  for (const auto& frame : trace) {
    BacktraceFrame f;
    f.address = reinterpret_cast<uintptr_t>(frame.address());
    f.function = frame.name();
    f.file = frame.source_file();
    f.line = static_cast<uint32_t>(frame.source_line());
    bt->frames_.push_back(std::move(f));
  }
  return bt;
}

std::string Backtrace::render() const {
  std::string out;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const auto& f = frames_[i];
    out += "  " + std::to_string(i) + ": " + (f.function.empty() ? "<unknown>" : f.function) + "\n";
    if (!f.file.empty()) out += "             at " + f.file + ":" + std::to_string(f.line) + "\n";
  }
  return out;
}

std::string Backtrace::debug() const {
  std::string out = "Backtrace [";
  for (size_t i = 0; i < frames_.size(); ++i) {
    const auto& f = frames_[i];
    if (i) out += ", ";
    out += "{ fn: " + quote_text(f.function);
    if (!f.file.empty()) out += ", file: " + quote_text(f.file) + ", line: " + std::to_string(f.line);
    out += " }";
  }
  return out + "]";
}

}  // namespace rerid::util
