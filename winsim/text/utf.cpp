/*
 * Converts between wide text, UTF-8 and UTF-16, with each wchar_t holding one whole code point.
 * Text leaving the wide form goes through CheckedCodePoint, which raises on values that have no
 * encoding. UTF-8 coming in is read one sequence at a time by DecodeUtf8Step, which reports faults
 * without raising, so the strict and the repairing reader can share it. The UTF-16 byte functions
 * are thin layers over the code unit conversions, and nothing keeps state between calls.
 */
#include "winsim/text/utf.h"

namespace winsim {
namespace {

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Expects a code point already checked by CheckedCodePoint, as it tests neither surrogates nor the
// upper limit. The lead byte carries the top bits and each continuation byte the next six: U+20AC
// gives 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t CheckedCodePoint(wchar_t w) {
  // Going through the unsigned type turns a negative wchar_t into a large positive value, which
  // the range check then refuses.
  auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(w));
  if (IsSurrogate(c) || c > 0x10FFFF) throw TextCodecError("wide text holds a character that cannot be encoded");
  return c;
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  // A lower bound only; characters beyond ASCII make the string grow further.
  out.reserve(text.size());
  for (wchar_t w : text) AppendUtf8(out, CheckedCodePoint(w));
  return out;
}

// Callers tell failure by length 0 alone, so every successful step must have a length of at least
// 1, or their loops would not advance.
Utf8Step DecodeUtf8Step(std::string_view text) {
  if (text.empty()) return {0, 0, "truncated UTF-8 sequence"};
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, nullptr};
  std::size_t extra;
  char32_t c;
  // The smallest code point that needs this many bytes. C0 AF decodes to 0x2F, below the two-byte
  // minimum of 0x80, and is refused as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0, "invalid UTF-8 lead byte"};
  }
  // The sequence takes extra + 1 bytes. Checking this before the loop keeps text[k] in range: E2
  // 82 has extra 2 and size 2, so it stops here.
  if (extra >= text.size()) return {0, 0, "truncated UTF-8 sequence"};
  for (std::size_t k = 1; k <= extra; ++k) {
    auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return {0, 0, "invalid UTF-8 continuation byte"};
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || IsSurrogate(c)) return {0, 0, "invalid UTF-8 code point"};
  return {c, extra + 1, nullptr};
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = DecodeUtf8Step(text);
    if (step.length == 0) throw TextCodecError(step.problem);
    out.push_back(static_cast<wchar_t>(step.codePoint));
    text.remove_prefix(step.length);
  }
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = DecodeUtf8Step(bytes).length;
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skips just the one byte, so that what follows is decoded afresh: E2 82 "x" becomes two
      // replacement characters and keeps the "x".
      bytes.remove_prefix(1);
    } else {
      out += bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = CheckedCodePoint(w);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // The remaining 20 bits split into two halves of ten. U+1F600 leaves 0xF600, whose halves
      // 0x3D and 0x200 give D83D DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The bounds test comes first, so a high surrogate at the very end raises instead of reading
      // past the text.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        throw TextCodecError("lone high surrogate in UTF-16 text");
      // Reverses the split in WideToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step of i then passes over the low half, which would otherwise be taken for a lone
      // surrogate.
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      throw TextCodecError("lone low surrogate in UTF-16 text");
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

std::size_t Utf16Length(std::wstring_view text) {
  std::size_t units = 0;
  for (wchar_t w : text) units += CheckedCodePoint(w) >= 0x10000 ? 2 : 1;
  return units;
}

std::size_t Utf16ByteCount(std::wstring_view text, bool withTerminator) {
  return (Utf16Length(text) + (withTerminator ? 1 : 0)) * 2;
}

std::string WideToUtf16LeBytes(std::wstring_view text) {
  std::u16string units = WideToUtf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first by arithmetic, so the result does not depend on the host's byte order.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::wstring Utf16LeBytesToWide(const void* data, std::size_t byteCount) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::u16string units;
  units.reserve(byteCount / 2);
  // Reading byte by byte means data needs no alignment, and with a count of 0 or 1 it is not read
  // at all.
  for (std::size_t i = 0; i + 1 < byteCount; i += 2)
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return Utf16ToWide(units);
}

}  // namespace winsim
