/*
 * Turns registry value data into text for display, and command-line words back into value data.
 * DisplayValue decodes strings from little-endian UTF-16 and numbers from their raw bytes, and
 * falls back to a hex dump when type or size does not fit. EncodeValue goes the other way, through
 * ParseNumber for numbers and ParseHexBytes for types without a case of their own. Bad input
 * yields nullopt when parsing, but a placeholder or hex when displaying, so a damaged value can
 * still be shown.
 */
#include "winsim/registry/value_text.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace winsim::registry {
namespace {

// Pairs bytes low byte first, so 41 00 becomes U+0041. An odd last byte is dropped: five bytes
// give two units.
std::u16string Units(const std::string& data) {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                   (static_cast<unsigned char>(data[i + 1]) << 8));
  return units;
}

std::string UnitsToUtf8(std::u16string_view units) {
  try {
    return WideToUtf8(Utf16ToWide(units));
  } catch (const std::exception&) {
    return "<invalid UTF-16>";
  }
}

std::string Hex(const std::string& data) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[i]));
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

// Base 0 lets the prefix choose the radix: "0x10" is 16, "16" is 16 and "010" is 8. A leading
// minus is refused up front because strtoull would accept it and wrap "-1" to the largest value.
std::optional<unsigned long long> ParseNumber(const std::string& text, unsigned long long max) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The whole text, digits included: a NUL would end the C string early.
  if (errno != 0 || end == text.c_str() || end != text.c_str() + text.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::string DisplayValue(std::uint32_t type, const std::string& data) {
  switch (type) {
    case kRegSz:
    case kRegExpandSz: {
      std::u16string units = Units(data);
      // Without a NUL, find gives npos and substr keeps the whole text.
      return UnitsToUtf8(std::u16string_view(units).substr(0, units.find(u'\0')));
    }
    case kRegMultiSz: {
      std::u16string units = Units(data);
      std::string out;
      size_t at = 0;
      bool first = true;
      while (at < units.size()) {
        size_t nul = units.find(u'\0', at);
        // A last string without its NUL runs to the end of the data.
        if (nul == std::u16string::npos) nul = units.size();
        if (nul == at) break;  // the closing empty string
        if (!first) out += "\\0";
        out += UnitsToUtf8(std::u16string_view(units).substr(at, nul - at));
        first = false;
        at = nul + 1;
      }
      return out;
    }
    case kRegDword:
      if (data.size() == 4) {
        std::uint32_t v;
        std::memcpy(&v, data.data(), 4);
        char buf[40];
        std::snprintf(buf, sizeof buf, "0x%08x (%u)", v, v);
        return buf;
      }
      // A DWORD of any size but four bytes is shown as hex.
      break;
    case kRegQword:
      if (data.size() == 8) {
        unsigned long long v;
        std::memcpy(&v, data.data(), 8);
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%016llx (%llu)", v, v);
        return buf;
      }
      break;
    default: break;
  }
  return Hex(data);
}

std::optional<std::uint32_t> ParseTypeName(const std::string& name) {
  for (std::uint32_t t : {kRegNone, kRegSz, kRegExpandSz, kRegBinary, kRegDword, kRegMultiSz, kRegQword})
    if (TypeName(t) == name) return t;
  // "REG_<n>", the name TypeName gives a number it does not know, reads back as that number.
  const std::string number = name.rfind("REG_", 0) == 0 ? name.substr(4) : name;
  std::optional<unsigned long long> n = ParseNumber(number, 0xFFFFFFFFull);
  if (n) return static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

std::optional<std::string> EncodeValue(std::uint32_t type, const std::vector<std::string>& words) {
  try {
    switch (type) {
      case kRegSz:
      case kRegExpandSz:
        if (words.size() != 1) return std::nullopt;
        return WideToUtf16LeBytes(Utf8ToWide(words[0])) + std::string(2, '\0');
      case kRegMultiSz: {
        std::string out;
        for (const std::string& w : words) out += WideToUtf16LeBytes(Utf8ToWide(w)) + std::string(2, '\0');
        // The words "a" and "b" give ten bytes: 61 00 00 00, 62 00 00 00, then 00 00 to close the
        // list.
        return out + std::string(2, '\0');
      }
      case kRegDword:
      case kRegQword: {
        if (words.size() != 1) return std::nullopt;
        const bool dword = type == kRegDword;
        std::optional<unsigned long long> v = ParseNumber(words[0], dword ? 0xFFFFFFFFull : ~0ull);
        if (!v) return std::nullopt;
        std::string out(dword ? 4 : 8, '\0');
        if (dword) {
          std::uint32_t d = static_cast<std::uint32_t>(*v);
          std::memcpy(out.data(), &d, 4);
        } else {
          std::memcpy(out.data(), &*v, 8);
        }
        return out;
      }
      // Words are joined before parsing, so "0a 1b" and "0a1b" in one or several words give the
      // same two bytes.
      default: {
        std::string joined;
        for (const std::string& w : words) joined += w;
        return ParseHexBytes(joined);
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> ParseHexBytes(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  // Separators are gone by now, so the count is of digits alone: "a b" makes the one byte ab,
  // while "abc" is refused.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

}  // namespace winsim::registry
