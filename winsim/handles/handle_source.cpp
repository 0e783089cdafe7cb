/*
 * Lays out texts in caller buffers the way the object and drive queries return them. When the
 * buffer is null or too small, both writers leave it alone and report the size needed, in bytes
 * for the counted text and in characters for the multi-string.
 */
#include "winsim/handles/handle_source.h"

#include <cstring>

#include "winsim/text/utf.h"

namespace winsim::handles {

NtStatus WriteUnicodeString(const std::wstring& text, void* buffer, std::uint32_t length,
                            std::uint32_t* returnLength) {
  std::u16string utf16;
  try {
    utf16 = WideToUtf16(text);
  } catch (const TextCodecError&) {
    return kStatusObjectPathInvalid;
  }
  std::size_t bytes = utf16.size() * sizeof(char16_t);
  std::size_t needed = sizeof(UNICODE_STRING) + bytes + sizeof(char16_t);
  // With its terminator the longest text takes 65534 bytes, which still fits the 16-bit
  // MaximumLength. This refusal leaves `*returnLength` unset.
  if (bytes > 0xFFFC) return kStatusObjectPathInvalid;  // a counted text holds at most 65532 bytes
  *returnLength = static_cast<std::uint32_t>(needed);
  if (buffer == nullptr || length < needed) return kStatusInfoLengthMismatch;
  auto* header = static_cast<UNICODE_STRING*>(buffer);
  auto* chars = reinterpret_cast<char16_t*>(static_cast<unsigned char*>(buffer) + sizeof(UNICODE_STRING));
  std::memcpy(chars, utf16.data(), bytes);
  chars[utf16.size()] = u'\0';
  header->Length = static_cast<std::uint16_t>(bytes);
  header->MaximumLength = static_cast<std::uint16_t>(bytes + sizeof(char16_t));
  // Points into the caller's own buffer, so the text cannot outlive it or be moved with a plain
  // byte copy.
  header->Buffer = chars;
  return kStatusSuccess;
}

std::uint32_t WriteMultiString(const std::wstring& multi, wchar_t* buffer, std::uint32_t length) {
  // Two drive roots, "C:\" NUL "D:\" NUL, are 8 characters: 9 are needed, and 8 is returned on
  // success.
  std::uint32_t needed = static_cast<std::uint32_t>(multi.size()) + 1;
  if (buffer == nullptr || length < needed) return needed;
  multi.copy(buffer, multi.size());
  buffer[multi.size()] = L'\0';
  return static_cast<std::uint32_t>(multi.size());
}

}  // namespace winsim::handles
