#include "common/util/text_helpers.h"

#include <algorithm>

void TrimString(std::string& text) {
  size_t first = text.find_first_not_of(kTrimmedWhiteSpace);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(kTrimmedWhiteSpace);
  text = text.substr(first, last - first + 1);
}

std::vector<std::string> SplitAndTrim(std::string_view text, std::string_view separators) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find_first_of(separators, start);
    std::string piece(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    TrimString(piece);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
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
