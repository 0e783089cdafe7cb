// Small text helpers used across the agent: trimming, splitting, joining and shortening version
// numbers. Texts are narrow unless said otherwise. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The white space these helpers trim: blank, TAB, LF, VT, FF, CR.
inline constexpr std::string_view kTrimmedWhiteSpace = " \t\n\v\f\r";
inline constexpr std::wstring_view kTrimmedWhiteSpaceWide = L" \t\n\v\f\r";

// Removes leading and trailing white space in place.
void TrimString(std::string& text);

// Splits at every occurrence of any of `separators`, trims each piece and drops the empty ones.
std::vector<std::string> SplitAndTrim(std::string_view text, std::string_view separators);
std::vector<std::wstring> SplitAndTrimWide(std::wstring_view text, std::wstring_view separators);

// A copy with every '|' replaced by a line feed.
std::wstring ReplaceBarsWithLineFeeds(std::wstring_view text);

// The path with one backslash appended, also when it ends with one already.
std::wstring AppendBackslash(std::wstring_view path);

// The items with `separator` between them.
std::string JoinStrings(const std::vector<std::string>& items, std::string_view separator);

// "a and b", "a, b and c" for separator "," and word "and"; empty for no items, one item unchanged.
std::string JoinWithConjunction(const std::vector<std::string>& items, std::string_view separator,
                                std::string_view word);

// a.b.c.d -> a.b.c; a text with any other number of dots comes back unchanged.
std::wstring TrimVersionToThreeParts(std::wstring_view version);
