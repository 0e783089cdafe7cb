/*
 * Encodes bytes as base64 and decodes both the standard and the URL alphabet, with SextetOf given
 * the two characters in which they differ. The decoders treat bad input differently: Base64Decode
 * stops quietly and returns what it has so far, while Base64UrlDecode throws std::runtime_error.
 */
#include "common/text/base64.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace {
// The value of `c` in the alphabet whose last two characters are `c62` and `c63`; -1 outside it.
int SextetOf(char c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == c62) return 62;
  if (c == c63) return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = bytes.size() - at;
    // Without the cast a negative char would sign-extend and spoil the other bits of the group.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[at]) << 16;
    if (left > 1) group |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    if (left > 2) group |= static_cast<std::uint8_t>(bytes[at + 2]);
    out.push_back(Base64Alphabet[(group >> 18) & 0x3F]);
    out.push_back(Base64Alphabet[(group >> 12) & 0x3F]);
    // One remaining byte ends in "==", two end in "=".
    out.push_back(left > 1 ? Base64Alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back(left > 2 ? Base64Alphabet[group & 0x3F] : '=');
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int sextet = SextetOf(c, '+', '/');
    if (sextet < 0) break;  // "=" and any stray character end the data
    buffer = (buffer << 6) | static_cast<unsigned>(sextet);
    bits += 6;
    // Bits already written may stay above the unread ones; the mask drops them. Fewer than 8 bits
    // left at the end are discarded.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw std::runtime_error("base64url text of impossible length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = SextetOf(c, '-', '_');
    if (value < 0) throw std::runtime_error("character outside the base64url alphabet");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // Three characters carry 18 bits, two bytes and 2 spare bits; two carry 12, one byte and 4
  // spare. The shifts drop the spare bits.
  if (count == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  } else if (count == 2) {
    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  }
  return out;
}
