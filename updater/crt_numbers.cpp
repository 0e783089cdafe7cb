/*
 * Scans the text once from the left, tests each digit against the bit width before taking it, and
 * applies the sign last.
 */
#include "updater/crt_numbers.h"

std::optional<std::uint64_t> ParseCrtUnsigned(std::string_view text, unsigned bits) {
  const std::uint64_t max = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, so value cannot wrap: at 32 bits, 429496729 may take a 5 but not
    // a 6.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) value = (~value + 1) & max;
  return value;
}
