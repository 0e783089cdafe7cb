// Printf-style formatting with the conventions of the Windows C runtime, for wide and narrow formats.
// In a wide format "%s" takes wide text and "%S" narrow text; in a narrow format the reverse; "%hs"
// is always narrow and "%ls" always wide. "%ld"/"%lx" are 32-bit, "%lld"/"%I64d" 64-bit, "%zu" the
// size of size_t. Each format literal is checked against the argument types at compile time; a format
// known only at run time goes through RuntimeFormat and is checked when used (a mismatch reaches the
// invalid-parameter handler). Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/format/format_spec.h"

namespace voduzo {

// A format held in a variable: checked against the arguments when it is used.
template <class CharT>
struct BasicRuntimeFormat {
  const CharT* text;
};
inline BasicRuntimeFormat<wchar_t> RuntimeFormat(const wchar_t* text) { return {text}; }
inline BasicRuntimeFormat<wchar_t> RuntimeFormat(const std::wstring& text) { return {text.c_str()}; }
inline BasicRuntimeFormat<char> RuntimeFormat(const char* text) { return {text}; }
inline BasicRuntimeFormat<char> RuntimeFormat(const std::string& text) { return {text.c_str()}; }

template <class CharT, class... Args>
class BasicFormatString {
 public:
  // Compile-time checked: a conversion that does not fit its argument fails the build.
  consteval BasicFormatString(const CharT* text) : text_(text) {
    constexpr format_detail::ArgKind kinds[] = {format_detail::KindOf<Args>()..., format_detail::ArgKind::Other};
    const char* problem = format_detail::CheckFormat(text, kinds, sizeof...(Args));
    if (problem != nullptr) format_detail::FormatDoesNotMatchArguments(problem);
  }
  BasicFormatString(BasicRuntimeFormat<CharT> runtime) : text_(runtime.text), runtime_(true) {}

  const CharT* get() const { return text_; }
  bool runtime() const { return runtime_; }

 private:
  const CharT* text_;
  bool runtime_ = false;
};

template <class... Args>
using WFormatString = BasicFormatString<wchar_t, std::type_identity_t<Args>...>;
template <class... Args>
using NFormatString = BasicFormatString<char, std::type_identity_t<Args>...>;

// Formats a wide format with its arguments.
template <class... Args>
std::wstring WinFormat(WFormatString<Args...> format, const Args&... args) {
  const format_detail::Arg packed[] = {format_detail::MakeArg(args)..., format_detail::Arg{}};
  return format_detail::FormatWide(format.get(), packed, sizeof...(Args), format.runtime());
}

// Formats a narrow format with its arguments.
template <class... Args>
std::string WinFormat(NFormatString<Args...> format, const Args&... args) {
  const format_detail::Arg packed[] = {format_detail::MakeArg(args)..., format_detail::Arg{}};
  return format_detail::FormatNarrow(format.get(), packed, sizeof...(Args), format.runtime());
}

// Outside text (peer answers, HTTP headers, file lines) made safe to put in a log line: CR and LF
// become the two-character escapes "\r" and "\n", so such text cannot start a forged log line.
std::wstring EscapeOutsideText(std::wstring_view text);
std::string EscapeOutsideText(std::string_view text);

}  // namespace voduzo
