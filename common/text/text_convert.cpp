/*
 * Converts between UTF-8, UTF-16 and wide text, and compares and lower-cases text. UTF-8 work goes
 * to winsim; the code here adds the replacement of characters that are no code points and the
 * joining of surrogate pairs.
 */
#include "common/text/text_convert.h"

#include <algorithm>
#include <cstdint>

#include "winsim/text/utf.h"

namespace {

constexpr wchar_t kReplacement = L'\uFFFD';

bool IsCodePoint(wchar_t w) {
  // The unsigned cast turns a negative wchar_t into a value above 0x10FFFF, so one upper bound
  // refuses it too.
  const auto c = static_cast<std::uint32_t>(w);
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  // Text that is already valid is converted without making a copy.
  if (std::all_of(text.begin(), text.end(), IsCodePoint)) return winsim::WideToUtf8(text);
  std::wstring valid(text);
  std::replace_if(valid.begin(), valid.end(), [](wchar_t w) { return !IsCodePoint(w); }, kReplacement);
  return winsim::WideToUtf8(valid);
}

std::wstring Utf16ToWideReplacing(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half, which would otherwise be replaced as unpaired.
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(kReplacement);
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view text) { return winsim::Utf8ToWide(text); }

std::string ValidUtf8Copy(std::string_view bytes) { return winsim::ReplaceInvalidUtf8(bytes); }

// The null test must come first, since comparing with a null pointer would read through it.
bool StringEquals(std::string_view text, const char* other) { return other != nullptr && text == other; }
bool StringEquals(std::wstring_view text, const wchar_t* other) { return other != nullptr && text == other; }

std::string ToLowerCopy(std::string_view text, const std::locale& locale) {
  std::string out(text);
  for (char& c : out) c = std::tolower(c, locale);
  return out;
}

std::wstring ToLowerCopy(std::wstring_view text, const std::locale& locale) {
  std::wstring out(text);
  for (wchar_t& c : out) c = std::tolower(c, locale);
  return out;
}
