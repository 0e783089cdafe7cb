/*
 * Screens JSON text before picojson sees it, then parses it and turns every failure into a
 * message. Parse hands over to ParsePrefix, which runs CheckBounds first and calls the parser only
 * if that finds nothing. CheckBounds walks the bytes once, following strings and nesting, and asks
 * Utf8SequenceLength about each non-ASCII character.
 */
#include "winsim/json/json_parse.h"

#include <new>
#include <stdexcept>

namespace winsim::json {
namespace {

// Length of the UTF-8 sequence at `p` (1 to 4), or 0 when it is not a valid, shortest-form sequence
// of a scalar value.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  // The caller must ensure p < end, as the first byte is read unchecked.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t length;
  // The smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  unsigned int min;
  unsigned int value;
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, value = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (static_cast<std::size_t>(end - p) < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  // ED A0 80 decodes to 0xD800, a surrogate, and is refused here.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string CheckBounds(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) {
    return "JSON text of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
           std::to_string(limits.maxBytes) + " bytes";
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t depth = 0;
  bool inString = false;
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(p, end);
      if (length == 0) {
        return "JSON text is not valid UTF-8 at byte " +
               std::to_string(p - reinterpret_cast<const unsigned char*>(text.data()));
      }
      p += length;
      continue;
    }
    if (inString) {
      if (c == '\\') {
        ++p;  // the escaped character cannot end the string
        // Leaves p on the non-ASCII byte so that the next round validates it as the start of a
        // sequence.
        if (p < end && *p >= 0x80) continue;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Brackets in strings never get here, so only real nesting counts.
      if (++depth > limits.maxDepth) {
        return "JSON text nested deeper than " + std::to_string(limits.maxDepth) + " levels";
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++p;
  }
  return {};
}

std::string ParsePrefix(std::string_view text, picojson::value& out, std::size_t* consumed, const Limits& limits) {
  // Cleared first, so a refusal by the pre-scan also leaves null.
  out = picojson::value();
  std::string error = CheckBounds(text, limits);
  if (!error.empty()) return error;
  try {
    const char* end = picojson::parse(out, text.data(), text.data() + text.size(), &error);
    if (error.empty()) {
      if (consumed != nullptr) *consumed = static_cast<std::size_t>(end - text.data());
      return {};
    }
  } catch (const std::overflow_error&) {
    // picojson's only message-less throw: a number beyond the range of a double.
    error = "JSON number out of the range of a double";
  } catch (const std::bad_alloc&) {
    error = "out of memory while parsing JSON";
  } catch (const std::exception& e) {
    error = std::string("JSON parse failed: ") + (e.what()[0] != '\0' ? e.what() : "unknown error");
  }
  // A failed parse may have filled in part of the value.
  out = picojson::value();
  return error;
}

std::string Parse(std::string_view text, picojson::value& out, const Limits& limits) {
  return ParsePrefix(text, out, nullptr, limits);
}

}  // namespace winsim::json
