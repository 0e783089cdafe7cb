// FixedText: narrow text built in memory the caller provides, for code that may not allocate (a
// signal handler on the crash path). Text past the capacity is dropped and marks the text truncated;
// the content stays NUL-terminated. Every call is async-signal-safe. One object per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace winsim::crash {

class FixedText {
 public:
  // `storage` holds `capacity` bytes (at least 1, for the terminating NUL); it is not owned.
  FixedText(char* storage, std::size_t capacity) : data_(storage), capacity_(capacity) { data_[0] = '\0'; }
  FixedText(const FixedText&) = delete;
  FixedText& operator=(const FixedText&) = delete;

  FixedText& Add(std::string_view text) {
    for (char c : text) Add(c);
    return *this;
  }
  FixedText& Add(char c) {
    if (size_ + 1 >= capacity_) {
      truncated_ = true;
      return *this;
    }
    data_[size_++] = c;
    data_[size_] = '\0';
    return *this;
  }
  // Right-aligned in `width` characters, padded with spaces.
  FixedText& AddPadded(std::string_view text, std::size_t width) {
    for (std::size_t i = text.size(); i < width; ++i) Add(' ');
    return Add(text);
  }
  // Decimal, with leading zeros up to `minDigits`.
  FixedText& AddDecimal(std::int64_t value, int minDigits = 1) {
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    if (value < 0) Add('-');
    return AddDigits(magnitude, 10, minDigits);
  }
  FixedText& AddUnsigned(std::uint64_t value, int minDigits = 1) { return AddDigits(value, 10, minDigits); }
  // Lower-case hexadecimal without a prefix, with leading zeros up to `minDigits`.
  FixedText& AddHex(std::uint64_t value, int minDigits) { return AddDigits(value, 16, minDigits); }

  void Clear() {
    size_ = 0;
    truncated_ = false;
    data_[0] = '\0';
  }
  const char* c_str() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  bool truncated() const { return truncated_; }

 private:
  FixedText& AddDigits(std::uint64_t value, unsigned base, int minDigits) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    for (int i = n; i < minDigits; ++i) Add('0');
    while (n > 0) Add(digits[--n]);
    return *this;
  }

  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool truncated_ = false;
};

// FixedText with its storage inside (the storage base comes first, so it exists before the text).
template <std::size_t N>
struct FixedTextStorage {
  char storage[N];
};

template <std::size_t N>
class FixedTextBuffer : private FixedTextStorage<N>, public FixedText {
 public:
  FixedTextBuffer() : FixedText(FixedTextStorage<N>::storage, N) {}
};

}  // namespace winsim::crash
