/*
 * Holds the process's one log sink behind a mutex and passes level checks and lines on to it.
 * Callers take a shared reference to the sink under the lock and use it after the lock is
 * released.
 */
#include "primitives/log.h"

namespace rerid::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

// Returning a copy of the pointer keeps a sink alive through a call even if set_sink replaces it
// meanwhile, and lets a sink log from within its own write without deadlock.
std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

// Does not ask enabled() itself; RERID_LOG does that first.
void write(Level level, std::string_view target, std::string_view message) {
  if (auto sink = current_sink()) sink->write(level, target, message);
}

void CaptureSink::write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.push_back({level, std::string(target), std::string(message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.message);
  return out;
}

}  // namespace rerid::log
