// The updater's number texts: ParseCrtUnsigned in 32 and 64 bits (version files, build stamps) and
// ParseUpdateInterval (the registry's UPDATE_INTERVAL). Checked against the standard library's own
// decimal reader of the digits after the blanks and the sign: the value when it fits the bits, a
// minus negating it modulo 2^bits, nothing otherwise; an interval is never 0 and falls back to 60.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "updater/crt_numbers.h"
#include "updater/pridd.h"
#include "winsim/text/utf.h"

namespace {

std::optional<std::uint64_t> Expected(std::string_view text, unsigned bits) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), magnitude);
  if (error != std::errc() || end == text.data() + i) return std::nullopt;
  const std::uint64_t max = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  if (magnitude > max) return std::nullopt;
  return negative ? (0 - magnitude) & max : magnitude;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (unsigned bits : {32u, 64u})
    FUZZ_CHECK(ParseCrtUnsigned(text, bits) == Expected(text, bits), "a number text read differently from its digits");
  const std::wstring wide = winsim::Utf8ToWide(winsim::ReplaceInvalidUtf8(text));
  const std::uint32_t interval = ParseUpdateInterval(wide);
  FUZZ_CHECK(interval != 0, "an interval of 0 minutes");
  return 0;
}
