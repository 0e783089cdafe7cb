/*
 * Decides for each index whether a progress line is due and, if so, overwrites the previous one.
 * The count and time of the last line are kept between calls, so indexes have to arrive in rising
 * order.
 */
#include "common/processes/enumeration_progress.h"

#include <chrono>
#include <sstream>
#include <string>

#include "winsim/clock/clock.h"

namespace {
constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kNanosPerMilli = 1000000;
}  // namespace

std::int64_t EnumerationProgress::SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(winsim::SteadyClock::now().time_since_epoch()).count();
}

// clock_ is declared before start_, so it is already set when start_ calls it; reordering the
// members would break this.
EnumerationProgress::EnumerationProgress(const std::filesystem::path& path, std::uint64_t total, Clock clock)
    : file_(path, std::ios::out | std::ios::trunc | std::ios::binary),
      total_(total),
      clock_(std::move(clock)),
      start_(clock_()),
      lastLine_(start_) {}

bool EnumerationProgress::Update(std::uint64_t index) {
  std::int64_t now = clock_();
  std::uint64_t sinceLast = index - last_;
  // With a total of 1000 the step is 10: index 11 gives 11 > 10 and writes "12 from 1000", and the
  // next line comes at index 23.
  bool write = sinceLast > total_ / 100 || index + 1 >= total_ ||
               (sinceLast > 200 && now - lastLine_ >= kNanosPerSecond);
  if (!write) return false;

  std::int64_t millis = (now - start_) / kNanosPerMilli;
  double velocity = millis < 1 ? 0.0 : static_cast<double>(index) / static_cast<double>(millis);
  std::ostringstream line;
  line << index + 1 << " from " << total_ << ", progress: " << (index + 1) * 100 / total_ << "%"
       << ", elapsed: " << (now - start_) / kNanosPerSecond << "s"
       << ", velocity: " << velocity << " per ms" << std::string(25, ' ');
  file_.seekp(0);
  file_ << line.str();
  file_.flush();
  last_ = index + 1;
  lastLine_ = now;
  return true;
}
