/*
 * Builds one logger that writes to a rotating file and to standard output, and installs it as
 * spdlog's default. Each LogMessageHolder writes its gathered text when it is destroyed. Both it
 * and SetLevel go through the default logger, so they also work before Init, on the logger spdlog
 * itself provides.
 */
#include "tray/src/systray_log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <vector>

namespace {

constexpr std::size_t kRotatedFiles = 10;

const std::map<std::string, spdlog::level::level_enum>& SeverityTable() {
  static const std::map<std::string, spdlog::level::level_enum> table{
      {"diag", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"normal", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},
  };
  return table;
}

}  // namespace

std::shared_ptr<spdlog::logger> SystrayLog::logger_;

void SystrayLog::Init(spdlog::level::level_enum level, const std::filesystem::path& path, std::size_t maxSize) {
  try {
    std::vector<spdlog::sink_ptr> sinks;
    // Up to ten older files are kept beside the current one, so the log can take about eleven
    // times maxSize on disk.
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), maxSize, kRotatedFiles,
                                                                           /*rotate_on_open=*/false));
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    logger_ = logger;
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%L%$ [t %t] %v");
    // Errors reach the file at once; lesser messages may wait up to about three seconds for the
    // periodic flush.
    logger->flush_on(spdlog::level::err);
    spdlog::flush_every(std::chrono::seconds(3));
    LogMessageHolder(spdlog::level::info) << "Logging initialized";
  } catch (const std::exception& e) {
    // Goes to stderr because the log may not exist yet. The exception ends here, so start-up
    // continues without the file.
    std::fputs("Failed to initiaize logger: ", stderr);
    std::fputs(e.what(), stderr);
    std::fflush(stderr);
  }
}

void SystrayLog::SetLevel(const std::string& name) {
  const auto& table = SeverityTable();
  // Names match exactly, case included: "debug" is found, "DEBUG" falls through to the warning and
  // the info level.
  const auto it = table.find(name);
  if (it != table.end()) {
    spdlog::default_logger_raw()->set_level(it->second);
    return;
  }
  // Logged before the level changes, so the level in force until now decides whether it appears.
  LogMessageHolder(spdlog::level::warn) << "Unknown log severity level '" << name << "'. 'Normal' will be used";
  spdlog::default_logger_raw()->set_level(spdlog::level::info);
}

SystrayLog::LogMessageHolder::~LogMessageHolder() {
  try {
    // The text is passed as an argument, not as the format, so braces in a message are written as
    // they are. The handler is needed because an exception leaving a destructor would end the
    // program.
    spdlog::default_logger_raw()->log(level_, "{}", text_.str());
  } catch (...) {
    // A log line that cannot be written is dropped; the caller goes on.
  }
}
