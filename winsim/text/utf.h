// Text codec of the stand-in layer: wide text (std::wstring, UTF-32 on Linux), UTF-8 and UTF-16.
// Windows counts text in UTF-16 code units and bytes; these helpers give those counts for wide text.
// Pure functions, safe from any thread. Invalid input raises TextCodecError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace winsim {

class TextCodecError : public std::range_error {
 public:
  using std::range_error::range_error;
};

// UTF-8 from wide text; a surrogate or a value above U+10FFFF raises.
std::string WideToUtf8(std::wstring_view text);
// Wide text from UTF-8; malformed, overlong or surrogate sequences raise.
std::wstring Utf8ToWide(std::string_view text);

// One UTF-8 sequence at the start of a text: its code point and byte length, or length 0 and what is
// wrong with it (stray or invalid lead byte, bad continuation, cut short, overlong, surrogate, above
// U+10FFFF).
struct Utf8Step {
  char32_t codePoint = 0;
  std::size_t length = 0;
  const char* problem = nullptr;
};
Utf8Step DecodeUtf8Step(std::string_view text);
// A copy of `bytes` in which each byte that does not belong to a well-formed sequence becomes U+FFFD;
// the one function here that never raises.
std::string ReplaceInvalidUtf8(std::string_view bytes);

// UTF-16 from wide text; a character that cannot be encoded raises.
std::u16string WideToUtf16(std::wstring_view text);
// Wide text from UTF-16; a lone surrogate raises.
std::wstring Utf16ToWide(std::u16string_view text);

// Number of UTF-16 code units the text takes (no terminator counted).
std::size_t Utf16Length(std::wstring_view text);
// Bytes of the text as UTF-16, optionally with its NUL terminator: (units + 1) x 2.
std::size_t Utf16ByteCount(std::wstring_view text, bool withTerminator);

// Little-endian UTF-16 bytes, as the registry and other Windows data stores keep strings.
std::string WideToUtf16LeBytes(std::wstring_view text);
// Wide text from little-endian UTF-16 bytes; a trailing odd byte is ignored, a lone surrogate raises.
std::wstring Utf16LeBytesToWide(const void* data, std::size_t byteCount);

}  // namespace winsim
