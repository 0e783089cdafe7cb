// The retry loop: runs an operation, classifies its result and, for a transient failure, waits,
// reconnects the store's share and runs it again, up to `max_attempts` runs. Waits are whole
// seconds through a Sleeper (injectable) and ask the cancel callback after every second. A
// processor serves one call on the calling thread; concurrent callers each make their own.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "primitives/log.h"
#include "primitives/secret.h"

namespace rerid::db::retryable_processor {

inline constexpr const char kLogTarget[] = "rerid::db::retryable_processor";

struct RetryInterval {
  uint64_t secs = 1;
  uint32_t nanos = 0;
};

// Asked during waits whether to give up (true = cancel). The context is pointer-sized: hosts
// pass an address.
using CancelCallback = bool (*)(uintptr_t context);

// Copied by every processor; has no print form, and its password is wiped with each copy.
struct RetrySettings {
  RetryInterval retry_interval;
  uint32_t max_attempts = 10;  // 0 retries without limit
  std::optional<std::string> db_path;
  std::optional<std::string> login;
  std::optional<util::SecretString> password;
  CancelCallback cancel_callback = nullptr;
  uint32_t cancel_enabled = 0;
  uintptr_t cancel_context = 0;
};

enum class RetryDecision : uint8_t { Retry = 0, NonRetryable = 1, NotFound = 2, Success = 3 };

// What the loop asks of a classifier: a stateless `classify(result)` that turns the result of one
// run into a RetryDecision.
template <class C, class R>
concept RetryResultClassifier = requires(const C& classifier, const R& result) {
  { classifier.classify(result) } -> std::same_as<RetryDecision>;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_one_second() = 0;
};

// Sleeps for real.
Sleeper& real_sleeper();

class RetryableProcessor {
 public:
  explicit RetryableProcessor(const RetrySettings& settings, Sleeper& sleeper = real_sleeper());

  // Runs `op` (no arguments, returns a result) until `classifier.classify(result)` stops the loop
  // and returns the last run's result unchanged. `operation` names it in log lines.
  template <class Op, class Classifier>
    requires RetryResultClassifier<Classifier, std::invoke_result_t<Op&>>
  auto process(Op&& op, std::string_view operation, const Classifier& classifier) -> decltype(op());

  // True when the wait was cancelled.
  bool wait_before_retry();
  // True when the share is (or need not be) connected. After the credentials were refused once,
  // no further logon is tried in the same run.
  bool restore_connection();

  uint32_t attempt() const { return attempt_; }

 private:
  void log_success(std::string_view operation) const;
  void log_non_retryable(std::string_view operation) const;
  void log_exhausted(std::string_view operation) const;
  void log_retry(std::string_view operation) const;

  RetrySettings settings_;
  Sleeper* sleeper_;
  uint32_t attempt_ = 0;
  bool credentials_refused_ = false;
};

template <class Op, class Classifier>
  requires RetryResultClassifier<Classifier, std::invoke_result_t<Op&>>
auto RetryableProcessor::process(Op&& op, std::string_view operation, const Classifier& classifier) -> decltype(op()) {
  attempt_ = 0;
  credentials_refused_ = false;
  auto result = op();
  for (;;) {
    ++attempt_;
    switch (classifier.classify(result)) {
      case RetryDecision::Success:
        if (attempt_ > 1) log_success(operation);
        return result;
      case RetryDecision::NonRetryable:
        log_non_retryable(operation);
        return result;
      case RetryDecision::NotFound:
        return result;
      case RetryDecision::Retry:
        if (attempt_ == settings_.max_attempts) {
          log_exhausted(operation);
          return result;
        }
        log_retry(operation);
        if (wait_before_retry()) return result;
        if (restore_connection()) result = op();
        break;
    }
  }
}

}  // namespace rerid::db::retryable_processor
