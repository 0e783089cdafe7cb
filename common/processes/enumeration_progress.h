// EnumerationProgress: the progress file of an open-file enumeration (quabbin.stat). One line,
// rewritten in place at the start of the file, about a hundred times per walk and at least once a
// second: "N from T, progress: P%, elapsed: Ss, velocity: V per ms" and 25 blanks that cover the
// tail of a longer earlier line. Used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

class EnumerationProgress {
 public:
  // Monotonic time in nanoseconds.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t SteadyNanoseconds();

  // Creates the file anew (truncated).
  EnumerationProgress(const std::filesystem::path& path, std::uint64_t total, Clock clock = SteadyNanoseconds);

  // Called with the 0-based index of each entry before it is offered; true when it wrote a line.
  bool Update(std::uint64_t index);
  void Close() { file_.close(); }

 private:
  std::ofstream file_;
  std::uint64_t total_;
  std::uint64_t last_ = 0;  // entries counted at the last line
  Clock clock_;
  std::int64_t start_;
  std::int64_t lastLine_;
};
