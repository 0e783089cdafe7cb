// Ebbrig's run: options, logger set-up, share connection, store walk, report file. The run
// returns its error; main prints the error report and picks the exit code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app_error.h"
#include "store_walk.h"

namespace ebbrig {

struct Opt {
  std::string log_level = "info";
  std::filesystem::path database;
  std::optional<std::string> remote_login;
  std::optional<std::string> remote_password;
  std::filesystem::path output_file;
};

// Environment variables: the log filter (overrides --log-level), the log colour style
// ("always", "never", else automatic) and the backtrace switch of error reports.
inline constexpr const char* kLogFilterEnv = "EBBRIG_LOG";
inline constexpr const char* kLogStyleEnv = "EBBRIG_LOG_STYLE";

// Empty when `filter` is a log filter the logger understands: comma-separated directives, each a
// level name (trace, debug, info, warn, error, critical, off) or <module>=<level>; else what is wrong.
std::string check_log_filter(const std::string& filter);

// Installs the process's logger once: records to standard error with a UTC time, the level, the
// program name and the message; the store's modules log through it under their own names.
void setup_logger(const std::string& log_level);

// The options listing of the start record; never contains the password.
std::string describe_options(const Opt& opt);

rerid::Result<void, AppError> run(const Opt& opt, StoreOpener& opener);

}  // namespace ebbrig
