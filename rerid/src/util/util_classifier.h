// The retry loop's classifier for results whose error is a UtilError (the resilient file set
// reads and writes): transient I/O errors are retried, not-found ends quietly, the rest is final.
// Stateless; safe from any thread.
#pragma once

#include "primitives/result.h"
#include "primitives/retryable_processor.h"
#include "primitives/util_error.h"

namespace rerid::util {

inline constexpr const char kUtilLogTarget[] = "rerid::util";

using db::retryable_processor::RetryDecision;

// The decision for a failed result; logs at debug level, and at warn for a final failure.
RetryDecision classify_util_error(const UtilError& e);

template <class T>
RetryDecision classify_util_result(const Result<T, UtilError>& r) {
  return r.ok() ? RetryDecision::Success : classify_util_error(r.error());
}

struct UtilResultClassifier {
  template <class T>
  RetryDecision classify(const Result<T, UtilError>& r) const {
    return classify_util_result(r);
  }
};

}  // namespace rerid::util
