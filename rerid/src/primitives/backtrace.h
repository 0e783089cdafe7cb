// Stack backtraces captured when a store error is built, if capture is switched on for the
// process. Capture is decided once, at the first query, from RERID_LIB_BACKTRACE, or from
// RERID_BACKTRACE when the first is not set: on only for exactly "1". A Backtrace is an
// immutable value owned by the error that captured it; thread-safe to read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rerid::util {

inline constexpr const char kLibBacktraceVar[] = "RERID_LIB_BACKTRACE";
inline constexpr const char kBacktraceVar[] = "RERID_BACKTRACE";

struct BacktraceFrame {
  uintptr_t address = 0;
  std::string function;  // empty when unknown
  std::string file;      // empty when unknown
  uint32_t line = 0;     // 0 when unknown
};

class Backtrace {
 public:
  // Walks and symbolises the calling thread's stack, leaving out the capture frames. Returns
  // nullptr without any stack walk when capture is off.
  static std::unique_ptr<Backtrace> capture_if_enabled();
  // Always captures (for the capture-on path and for tests).
  static std::unique_ptr<Backtrace> capture();

  const std::vector<BacktraceFrame>& frames() const { return frames_; }
  // One frame a line: "  <n>: <function>\n             at <file>:<line>".
  std::string render() const;
  std::string debug() const;

 private:
  std::vector<BacktraceFrame> frames_;
};

// The process-wide decision (made once, then fixed).
bool backtrace_capture_enabled();

}  // namespace rerid::util
