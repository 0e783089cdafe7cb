// Text helpers shared by the agent: UTF-8 <-> wide conversion, exact comparison and lower-casing.
// Pure functions, safe from any thread.
#pragma once

#include <locale>
#include <string>
#include <string_view>

// UTF-8 of wide text, one code point per wide character. Never fails: a character that is no code
// point (a surrogate, or above U+10FFFF) is written as U+FFFD.
std::string WideToUtf8(std::wstring_view text);
// Wide text (one code point per character) of UTF-16. Never fails: an unpaired surrogate becomes
// U+FFFD.
std::wstring Utf16ToWideReplacing(std::u16string_view text);
// Wide text of UTF-8; throws std::range_error for malformed input.
std::wstring Utf8ToWide(std::string_view text);
// A copy of `bytes` that is valid UTF-8: each byte that does not belong to a well-formed sequence
// (stray, overlong, surrogate, above U+10FFFF, cut short) becomes U+FFFD.
std::string ValidUtf8Copy(std::string_view bytes);

// True when both texts are exactly equal.
bool StringEquals(std::string_view text, const char* other);
bool StringEquals(std::wstring_view text, const wchar_t* other);

// A lower-cased copy, each character through the locale's classification.
std::string ToLowerCopy(std::string_view text, const std::locale& locale = std::locale());
std::wstring ToLowerCopy(std::wstring_view text, const std::locale& locale = std::locale());
