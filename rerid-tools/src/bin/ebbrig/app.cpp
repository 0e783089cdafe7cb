/*
 * Checks the log filter, installs the logger and carries out one run that turns a store into a
 * JSON report file. The run connects to the share if a login is given, opens the store, collects
 * the chunk list, closes the store and only then builds and writes the report, so a failure to
 * open or close leaves the output file untouched. Records of the program and of the store's
 * modules end in one shared sink on standard error, which setup_logger puts in place before the
 * run starts. Unreadable parts of the store do not stop the report, but turn the result into an
 * error at the end.
 */
#include "app.h"

#include <fcntl.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "report.h"
#include "primitives/debug_text.h"
#include "primitives/log.h"
#include "primitives/network_share.h"
#include "winsim/files/unique_fd.h"

namespace ebbrig {
namespace {

spdlog::level::level_enum to_spdlog(rerid::log::Level l) {
  switch (l) {
    case rerid::log::Level::error: return spdlog::level::err;
    case rerid::log::Level::warn: return spdlog::level::warn;
    case rerid::log::Level::info: return spdlog::level::info;
    case rerid::log::Level::debug: return spdlog::level::debug;
    case rerid::log::Level::trace: return spdlog::level::trace;
  }
  // Reached only for a value outside the enum; such a record counts as an error.
  return spdlog::level::err;
}

// Store records go to a logger named after their module, so "rerid::db::chunk=debug" works.
class SpdlogSink final : public rerid::log::Sink {
 public:
  explicit SpdlogSink(spdlog::sink_ptr sink) : sink_(std::move(sink)) {}
  // Asking is enough to create the target's logger, so the filter's level for that module already
  // applies to its first record.
  bool enabled(rerid::log::Level level, std::string_view target) const override {
    return logger(target)->should_log(to_spdlog(level));
  }
  void write(rerid::log::Level level, std::string_view target, std::string_view message) override {
    // The message is passed as an argument, not as the format string, so braces in it are printed
    // as they are.
    logger(target)->log(to_spdlog(level), "{}", message);
  }

 private:
  // Lookup and creation happen under one lock. Without it two threads could both miss the same new
  // name, and registering the second logger would throw because the name is taken.
  std::shared_ptr<spdlog::logger> logger(std::string_view target) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string name(target);
    if (auto l = spdlog::get(name)) return l;
    auto l = std::make_shared<spdlog::logger>(name, sink_);
    spdlog::initialize_logger(l);  // takes the level the filter gave this name
    return l;
  }
  spdlog::sink_ptr sink_;
  mutable std::mutex mu_;
};

// Reads errno at the moment of the call, so it has a meaning only directly after the failed system
// call.
rerid::util::IoError io_error_now() { return rerid::util::IoError::from_errno(errno); }

// Names every part left out of the report; the first one's failure is the cause.
AppError unreadable_parts_error(const std::vector<rerid::db::UnreadablePart>& parts) {
  // Two parts give "failed to read 2 parts of the rerid DB, left out of the report: chunk <path>,
  // superchunk <path>". The list must not be empty, because its first entry is read below for the
  // cause.
  std::string reason = "failed to read " + std::to_string(parts.size()) + (parts.size() == 1 ? " part" : " parts") +
                       " of the rerid DB, left out of the report:";
  for (size_t i = 0; i < parts.size(); ++i)
    reason += (i == 0 ? " " : ", ") + parts[i].kind + " " + rerid::util::display_path(parts[i].path);
  return AppError::general_rerid_error("main", std::move(reason),
                                       rerid::db::unreadable_error("collect info for trimming", parts.front()));
}

}  // namespace

std::string check_log_filter(const std::string& filter) {
  constexpr size_t kLongest = 512;  // the logger ignores a longer filter whole
  if (filter.empty()) return "an empty log filter";
  if (filter.size() > kLongest) return "a log filter longer than " + std::to_string(kLongest) + " characters";
  // Blanks around names are dropped, so "WARN, rerid::db=trace" passes. Text of blanks alone
  // becomes empty instead of reaching substr with npos.
  auto trim = [](std::string text) {
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  size_t start = 0;
  // Each pass takes the text up to the next comma. A trailing comma, as in "info,", leaves an
  // empty last directive, which is refused because its level is empty.
  for (;;) {
    const size_t comma = filter.find(',', start);
    const std::string directive = filter.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Splits at the first '=', so "a=b=c" has the level "b=c" and is refused.
    const size_t equals = directive.find('=');
    std::string level = trim(equals == std::string::npos ? directive : directive.substr(equals + 1));
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (equals != std::string::npos && trim(directive.substr(0, equals)).empty())
      return "no module name before '=' in \"" + directive + "\"";
    // from_str answers off for a name it does not know, so only the text itself tells a real "off"
    // from a misspelt level.
    if (spdlog::level::from_str(level) == spdlog::level::off && level != "off")
      return "not a log level: \"" + level + "\" (trace, debug, info, warn, error, critical or off)";
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

void setup_logger(const std::string& log_level) {
  static std::once_flag once;
  // A second call does nothing, whatever level it passes; the first filter stays for the life of
  // the process.
  std::call_once(once, [&] {
    const char* style = std::getenv(kLogStyleEnv);
    auto mode = spdlog::color_mode::automatic;
    if (style && std::string(style) == "always") mode = spdlog::color_mode::always;
    if (style && std::string(style) == "never") mode = spdlog::color_mode::never;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    const char* env = std::getenv(kLogFilterEnv);
    // The environment variable replaces the argument as a whole; the two filters are not merged.
    spdlog::cfg::helpers::load_levels(env ? std::string(env) : log_level);
    // Every logger made after this takes the registry's formatter and its filtered level.
    spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                                     spdlog::pattern_time_type::utc));
    // Initializing gives this logger the formatter and level, and making it the default sends the
    // plain spdlog::info and spdlog::warn calls in run through it. The store's sink comes last, so
    // its loggers find the registry already set up.
    auto main_logger = std::make_shared<spdlog::logger>("ebbrig", sink);
    spdlog::initialize_logger(main_logger);
    spdlog::set_default_logger(main_logger);
    rerid::log::set_sink(std::make_shared<SpdlogSink>(sink));
  });
}

// Fields are listed by hand, so a new member of Opt stays out of the log until it is added here.
// That matters for secrets.
std::string describe_options(const Opt& opt) {
  return "Opt {\n    log_level: " + rerid::util::quote_text(opt.log_level) +
         ",\n    database: " + rerid::util::quote_path(opt.database) + ",\n    remote_login: " +
         (opt.remote_login ? "Some(" + rerid::util::quote_text(*opt.remote_login) + ")" : std::string("None")) +
         ",\n    output_file: " + rerid::util::quote_path(opt.output_file) + ",\n}";
}

rerid::Result<void, AppError> run(const Opt& opt, StoreOpener& opener) {
  spdlog::info("STARTING with options: {}", describe_options(opt));
  // The login alone decides whether a connection is tried; a password without one is ignored.
  if (opt.remote_login) {
    spdlog::info("Trying to setup remote connection to \"{}\", using login \"{}\"", opt.database.string(),
                 *opt.remote_login);
    auto c = rerid::util::setup_remote_connection(
        opt.database.string(), *opt.remote_login,
        opt.remote_password ? std::optional<std::string_view>(*opt.remote_password) : std::nullopt);
    // Only a warning, because the path may be reachable anyway; the open below decides whether the
    // run can go on.
    if (!c.ok()) spdlog::warn("Failed to setup remote connection: {}", c.error().display());
  }

  rerid::db::DBOptions options = rerid::db::DBOptions::default_options();
  // Opt has no field for a key, so an encrypted store can only be opened without one.
  options.allow_encrypted_without_key = true;
  rerid::db::DBBuilder builder;
  builder.path(opt.database.string()).settings(options);

  auto session = opener.open(builder);
  if (!session.ok())
    return rerid::err(AppError::general_rerid_error("main", "failed to open rerid DB", std::move(session).error()));
  std::vector<rerid::db::UnreadablePart> unreadable;
  auto chunks = (*session)->collect_info_for_trimming(unreadable);
  // The close comes after the walk, and its failure ends the run before the output file is opened,
  // so an earlier report at that path survives. This error takes precedence over unreadable parts.
  if (auto closed = (*session)->close(); !closed.ok())
    return rerid::err(AppError::general_rerid_error("main", "failed to close rerid DB", std::move(closed).error()));

  // The whole text is built in memory before O_TRUNC empties the old file.
  std::string report = build_report(chunks);

  const winsim::UniqueFd file(::open(opt.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid())
    return rerid::err(AppError::general_io_error("main", "failed to open output file", opt.output_file, io_error_now()));
  const int fd = file.get();
  // write may take less than it was given. If 4096 of 5000 bytes are taken, done becomes 4096 and
  // the next pass offers the remaining 904.
  for (size_t done = 0; done < report.size();) {
    ssize_t n = ::write(fd, report.data() + done, report.size() - done);
    // Interrupted by a signal before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; otherwise the loop could repeat without progress.
    if (n <= 0)
      return rerid::err(
          AppError::general_io_error("main", "failed to write json into output file", opt.output_file, io_error_now()));
    done += static_cast<size_t>(n);
  }
  // A successful write may have reached only the kernel's cache, so the run reports success only
  // after the sync.
  if (::fsync(fd) != 0)
    return rerid::err(AppError::general_io_error("main", "failed to sync output file", opt.output_file,
                                                 rerid::util::IoError::from_fsync_errno(errno)));
  // The report holds what could be read; what could not is the run's failure.
  if (!unreadable.empty()) return rerid::err(unreadable_parts_error(unreadable));
  return {};
}

}  // namespace ebbrig
