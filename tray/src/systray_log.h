// SystrayLog: Dezudov's process-wide log, a rotating file in the user's log folder plus standard
// output, installed as the logging library's default logger. Every message goes through a
// LogMessageHolder. Init runs once on the GUI thread before other threads start; logging and SetLevel
// are safe from any thread (the sinks lock).
#pragma once

#include <spdlog/common.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace spdlog {
class logger;
}

class SystrayLog {
 public:
  // Installs the logger on `path` (rotated past `maxSize` bytes, at most 10 old files) at `level`
  // and logs "Logging initialized". When the file cannot be opened it writes "Failed to initiaize
  // logger: " and the reason to standard error, and the library's own default logger stays.
  static void Init(spdlog::level::level_enum level, const std::filesystem::path& path, std::size_t maxSize);

  // Sets the default logger's level from a configuration name ("diag", "debug", "normal", "warn",
  // "error", matched exactly); any other name logs a warning and gives info.
  static void SetLevel(const std::string& name);

  // One message: collects text with << and logs it at destruction, braces and all.
  class LogMessageHolder {
   public:
    explicit LogMessageHolder(spdlog::level::level_enum level) : level_(level) {}
    ~LogMessageHolder();
    LogMessageHolder(const LogMessageHolder&) = delete;
    LogMessageHolder& operator=(const LogMessageHolder&) = delete;

    template <class T>
    LogMessageHolder& operator<<(const T& value) {
      text_ << value;
      return *this;
    }

   private:
    spdlog::level::level_enum level_;
    std::ostringstream text_;
  };

 private:
  static std::shared_ptr<spdlog::logger> logger_;
};
