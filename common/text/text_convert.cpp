#include "common/text/text_convert.h"

#include "winsim/text/utf.h"

std::string WideToUtf8(std::wstring_view text) { return winsim::WideToUtf8(text); }
std::wstring Utf8ToWide(std::string_view text) { return winsim::Utf8ToWide(text); }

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
