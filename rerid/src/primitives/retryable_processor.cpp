/*
 * Supplies the parts of a retry run that do not depend on the operation: waiting between attempts,
 * reconnecting the database's share, and logging the outcome. Waiting goes through a Sleeper, so
 * the one-second step can be replaced. The processor remembers a refused logon, which makes later
 * reconnects in the same run return at once.
 */
#include "primitives/retryable_processor.h"

#include <chrono>
#include <thread>

#include "primitives/network_share.h"

namespace rerid::db::retryable_processor {
namespace {

using log::Level;

class RealSleeper final : public Sleeper {
 public:
  void sleep_one_second() override { std::this_thread::sleep_for(std::chrono::seconds(1)); }
};

}  // namespace

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

// Settings are copied, but the sleeper is kept as a pointer and must outlive the processor.
RetryableProcessor::RetryableProcessor(const RetrySettings& settings, Sleeper& sleeper)
    : settings_(settings), sleeper_(&sleeper) {
  settings_.cancel_enabled = settings.cancel_enabled != 0 ? 1 : 0;
}

// Returns true when canceled and false when the interval has passed.
bool RetryableProcessor::wait_before_retry() {
  // Whole seconds and the nanoseconds beyond them; nanos of a second or more carry over.
  const RetryInterval& interval = settings_.retry_interval;
  // For example, 2 s and 1,500,000,000 ns become 3 s and 500,000,000 ns. The wait then ends after
  // 4 sleeps, because a remaining fraction costs a whole second. The sum stops at UINT64_MAX
  // instead of wrapping round to a short wait.
  const uint64_t carry = interval.nanos / 1000000000u;
  const uint64_t secs = interval.secs > UINT64_MAX - carry ? UINT64_MAX : interval.secs + carry;
  const uint32_t nanos = interval.nanos % 1000000000u;
  uint64_t elapsed = 0;
  for (;;) {
    // Sleeping comes before the first check, so even a zero interval waits one second.
    // Cancellation is asked after each second, and on the last one it wins over the elapsed
    // interval.
    sleeper_->sleep_one_second();
    ++elapsed;
    if (settings_.cancel_callback != nullptr && settings_.cancel_enabled != 0 &&
        settings_.cancel_callback(settings_.cancel_context)) {
      RERID_LOG(Level::warn, kLogTarget, "Retry operation was canceled");
      return true;
    }
    bool reached = elapsed > secs || (elapsed == secs && nanos == 0);
    if (reached) return false;
  }
}

bool RetryableProcessor::restore_connection() {
  if (!settings_.db_path) {
    RERID_LOG(Level::error, kLogTarget, "Path to database was not found in settings");
    return false;
  }
  // A refused logon is not repeated within one run: repeating it only risks locking the account.
  if (credentials_refused_) return false;
  // Both views point into settings_, which must not change before the call below returns. An unset
  // login or password stays distinct from an empty one.
  std::optional<std::string_view> login;
  if (settings_.login) login = *settings_.login;
  std::optional<std::string_view> password;
  if (settings_.password) password = settings_.password->reveal();
  auto r = util::setup_remote_connection_with_code(*settings_.db_path, login, password);
  if (r.ok()) return true;
  RERID_LOG(Level::warn, kLogTarget, "Failed to restore connection, error: " + r.error().error.debug());
  if (util::is_authentication_failure_code(r.error().code)) credentials_refused_ = true;
  return false;
}

void RetryableProcessor::log_success(std::string_view operation) const {
  RERID_LOG(Level::info, kLogTarget,
            "Operation " + std::string(operation) + " completed successfully on " + std::to_string(attempt_) + " attempts");
}

void RetryableProcessor::log_non_retryable(std::string_view operation) const {
  RERID_LOG(Level::warn, kLogTarget, std::string(operation) + " returned non-retryable error. Attempts to retry will be canceled");
}

void RetryableProcessor::log_exhausted(std::string_view operation) const {
  RERID_LOG(Level::warn, kLogTarget,
            "All " + std::to_string(settings_.max_attempts) + " attempts to retry " + std::string(operation) +
                " have been exhausted");
}

void RetryableProcessor::log_retry(std::string_view operation) const {
  // With 5 attempts allowed and 2 made this gives 3; with 0 allowed and 1 made it wraps to
  // 4294967295.
  uint32_t left = settings_.max_attempts - attempt_;  // modulo 2^32, as for max_attempts 0
  RERID_LOG(Level::info, kLogTarget, "Retry " + std::string(operation) + ". Attempts left: " + std::to_string(left));
}

}  // namespace rerid::db::retryable_processor
