// SecretString: a password held in memory. Copies are independent; every copy is wiped when it
// is released or overwritten. It has no print or debug form, so it cannot reach a log by
// accident. Not thread-safe; a value belongs to one owner.
#pragma once

#include <string>
#include <string_view>

namespace rerid::util {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString& o) : text_(o.text_) {}
  SecretString(SecretString&& o) noexcept : text_(o.text_) { o.wipe(); }
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { wipe(); }

  // The text, for handing to the system only.
  const std::string& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace rerid::util
