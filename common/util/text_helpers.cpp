/*
 * Implements the narrow and wide text helpers over shared templates, so both widths split and trim
 * by the same steps. Splitting cuts a piece, trims it, then keeps it if anything is left. Results
 * are new strings that do not refer to the input.
 */
#include "common/util/text_helpers.h"

#include <algorithm>

namespace {

// The early return for empty or all-white text also guarantees that the search from the end finds
// a character. For " a b " the first is at 1 and the last at 3, giving length 3.
template <class Char>
std::basic_string<Char> Trimmed(std::basic_string_view<Char> text, std::basic_string_view<Char> white) {
  const size_t first = text.find_first_not_of(white);
  if (first == std::basic_string_view<Char>::npos) return {};
  return std::basic_string<Char>(text.substr(first, text.find_last_not_of(white) - first + 1));
}

template <class Char>
std::vector<std::basic_string<Char>> SplitAndTrimText(std::basic_string_view<Char> text,
                                                      std::basic_string_view<Char> separators,
                                                      std::basic_string_view<Char> white) {
  std::vector<std::basic_string<Char>> pieces;
  size_t start = 0;
  for (;;) {
    // For "a;;b;" the ends are 1, 2, 4 and none. The last round starts at 5, the text's size,
    // which substr still accepts and answers with an empty piece.
    const size_t end = text.find_first_of(separators, start);
    std::basic_string<Char> piece =
        Trimmed(text.substr(start, end == std::basic_string_view<Char>::npos ? end : end - start), white);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (end == std::basic_string_view<Char>::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace

// The character type is spelled out because a std::string argument cannot deduce a string_view
// parameter. The trimmed copy is complete before the assignment overwrites the viewed text.
void TrimString(std::string& text) { text = Trimmed<char>(text, kTrimmedWhiteSpace); }

std::vector<std::string> SplitAndTrim(std::string_view text, std::string_view separators) {
  return SplitAndTrimText(text, separators, kTrimmedWhiteSpace);
}

std::vector<std::wstring> SplitAndTrimWide(std::wstring_view text, std::wstring_view separators) {
  return SplitAndTrimText(text, separators, kTrimmedWhiteSpaceWide);
}

std::wstring ReplaceBarsWithLineFeeds(std::wstring_view text) {
  std::wstring out(text);
  std::replace(out.begin(), out.end(), L'|', L'\n');
  return out;
}

std::wstring AppendBackslash(std::wstring_view path) {
  std::wstring out(path);
  out += L'\\';
  return out;
}

std::string JoinStrings(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string JoinWithConjunction(const std::vector<std::string>& items, std::string_view separator,
                                std::string_view word) {
  if (items.empty()) return {};
  if (items.size() == 1) return items.front();
  std::string out;
  // Stops before the last item, which follows the word instead.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) {
      out += separator;
      out += ' ';
    }
    out += items[i];
  }
  out += ' ';
  out += word;
  out += ' ';
  out += items.back();
  return out;
}

std::wstring TrimVersionToThreeParts(std::wstring_view version) {
  if (std::count(version.begin(), version.end(), L'.') != 3) return std::wstring(version);
  return std::wstring(version.substr(0, version.rfind(L'.')));
}
