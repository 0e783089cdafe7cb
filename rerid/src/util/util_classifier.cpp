/*
 * Tests a failure for being transient first, then for not-found, and treats the rest as final, so
 * a retryable error never reaches the warning.
 */
#include "util/util_classifier.h"

#include "primitives/transient.h"

namespace rerid::util {

RetryDecision classify_util_error(const UtilError& e) {
  RERID_LOG(log::Level::debug, kUtilLogTarget, "AsyncWriter, check function result, error " + e.debug());
  // Nested util errors are not looked into for the retry test.
  if (e.kind() == UtilError::Kind::IOError && is_retryable_io_error(*e.io_source())) return RetryDecision::Retry;
  if (UtilError::is_not_found(e)) return RetryDecision::NotFound;
  // The warning shows a top-level I/O error directly, without its util wrapper.
  const ErrorValue& shown = e.kind() == UtilError::Kind::IOError ? static_cast<const ErrorValue&>(*e.io_source()) : e;
  RERID_LOG(log::Level::warn, kUtilLogTarget, "Non-retryable error: " + shown.debug());
  return RetryDecision::NonRetryable;
}

}  // namespace rerid::util
