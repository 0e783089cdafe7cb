/*
 * Quotes text for debug output and makes paths displayable, tolerating bytes that are not UTF-8.
 * Both quote() and display_path() walk the input with next_code_point(), which moves the index
 * forward on success and on failure, so the loops end on every input. They copy valid characters
 * from the original bytes and differ in what they write for an invalid byte.
 */
#include "primitives/debug_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace rerid::util {
namespace {

struct Range {
  uint32_t first, last;
};

constexpr Range kEscaped[] = {
#include "primitives/unicode_escape_table.inc"
};

// Finds the first range starting after cp and tests the one before it. The table must therefore be
// sorted and free of overlaps. With ranges 5-9 and 20-30, cp 12 steps back to 5-9 and fails 12 <=
// 9.
bool must_escape(uint32_t cp) {
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                             [](uint32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kEscaped)) return false;
  --it;
  return cp <= it->last;
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or nullopt
// (and advances by one byte) for an invalid sequence.
std::optional<uint32_t> next_code_point(std::string_view text, size_t& i) {
  // Callers must pass i < text.size(), as this byte is read unchecked.
  auto b = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  uint32_t cp = 0;
  if (b < 0x80) {
    ++i;
    return b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
  } else {
    ++i;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails before its missing bytes are read.
  if (i + len > text.size()) {
    ++i;
    return std::nullopt;
  }
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects values written with more bytes than needed; E0 80 80 passes the byte checks but yields
  // 0.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

void append_hex(std::string& out, const char* prefix, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  out += prefix;
  out += buf;
  out += '}';
}

std::string quote(std::string_view text, bool escape_single_quote) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) {
      append_hex(out, "\\x{", static_cast<unsigned char>(text[start]));
      continue;
    }
    // Here continue moves on to the next character, while break only leaves the switch and goes on
    // to the table lookup.
    switch (*cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      case '\'':
        out += escape_single_quote ? "\\'" : "'";
        continue;
      default: break;
    }
    if (must_escape(*cp)) {
      append_hex(out, "\\u{", *cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quote_text(std::string_view text) { return quote(text, false); }

std::string quote_path_text(std::string_view text) { return quote(text, true); }

std::string quote_path(const std::filesystem::path& path) { return quote(path.native(), true); }

std::string display_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    if (next_code_point(text, i)) {
      out.append(text, start, i - start);
    } else {
      // One replacement per invalid byte, so a cut-off E2 82 gives two.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace rerid::util
