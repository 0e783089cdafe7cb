/*
 * Decides in one pass over the characters whether a text may serve as a single file-name
 * component; narrow and wide text share the same template.
 */
#include "common/util/file_name_component.h"

#include <type_traits>

namespace {

template <class CharT>
bool IsSafeComponent(std::basic_string_view<CharT> text) {
  if (text.empty()) return false;
  CharT previous = 0;
  for (const CharT c : text) {
    const auto code = static_cast<std::make_unsigned_t<CharT>>(c);  // bytes of UTF-8 text pass
    if (code < 0x20 || code == 0x7f) return false;
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '<': case '>': case '"': case '|':
        return false;
      default:
        break;
    }
    // Only two dots in a row are refused: "a.b.c" passes because the letter between them resets
    // previous.
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

}  // namespace

bool IsSafeFileNameComponent(std::string_view text) { return IsSafeComponent(text); }
bool IsSafeFileNameComponent(std::wstring_view text) { return IsSafeComponent(text); }
