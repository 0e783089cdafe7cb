// The chunk store's levelled logging facade with module targets ("rerid::db", "rerid::util", ...).
// The host installs one sink and its level filter; a line is built only when its level is
// enabled. Safe from any thread; the sink must be too.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rerid::log {

enum class Level : uint8_t { error = 1, warn, info, debug, trace };

const char* level_name(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Replaces the process's sink (nullptr: nothing is logged).
void set_sink(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Keeps every line at or above a level, for tests.
class CaptureSink final : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  explicit CaptureSink(Level max_level = Level::trace) : max_(max_level) {}
  bool enabled(Level level, std::string_view) const override { return level <= max_; }
  void write(Level level, std::string_view target, std::string_view message) override;
  std::vector<Line> lines() const;
  std::vector<std::string> messages() const;

 private:
  Level max_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace rerid::log

// Builds `message` only when the level is enabled for the target.
#define RERID_LOG(level, target, message)                                  \
  do {                                                                     \
    if (::rerid::log::enabled((level), (target)))                          \
      ::rerid::log::write((level), (target), (message));                   \
  } while (0)
