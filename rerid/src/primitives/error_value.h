// ErrorValue: the interface every error of the chunk store offers to the chain renderer and the
// log (display text, debug form, next cause). Implementations are immutable values; reading one
// from several threads at once is safe.
#pragma once

#include <memory>
#include <string>

namespace rerid::util {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's own text; never includes the text of its cause.
  virtual std::string display() const = 0;
  // A structured form for logs: type or variant, then fields.
  virtual std::string debug() const = 0;
  // The next cause, or nullptr.
  virtual const ErrorValue* source() const { return nullptr; }
};

}  // namespace rerid::util
