/*
 * Searches a log text backwards for the last address the logger wrote. FindServerInLogText takes
 * the later of the two marker kinds, checks that its value is closed and that the marker stands
 * where a logged message begins, and otherwise moves on to the marker before it. That position
 * check rests on LogLinePrefixLength, which matches the line's start against the fixed layout of
 * stamp, thread and level.
 */
#include "common/util/server_in_log.h"

#include <array>
#include <cctype>

#include "common/util/text_helpers.h"

namespace {

constexpr std::string_view kServerMarker = "     SERVER: ";
constexpr std::string_view kServerEnd = "\n";
constexpr std::string_view kAddressMarker = "VERBOSE: Zuvuzi Zevarud address: ";
constexpr std::string_view kAddressEnd = " in cloud mode.";
constexpr std::array<std::string_view, 5> kLevels = {"VERBOSE", "INFO", "WARN", "ERROR", "CRITICAL"};

// `pattern`: 'd' a decimal digit, 'x' a lowercase hexadecimal digit, anything else itself.
bool MatchesPattern(std::string_view text, std::string_view pattern) {
  if (text.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // std::isdigit is undefined for negative values, which a plain char above 0x7f may have.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (pattern[i] == 'd') {
      if (!std::isdigit(c)) return false;
    } else if (pattern[i] == 'x') {
      if (!std::isdigit(c) && !(c >= 'a' && c <= 'f')) return false;
    } else if (text[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// Whether the marker found at `at` begins the message of a line the logger wrote at `level`.
// `prefixPart` is how much of the marker belongs to the line prefix itself.
bool StartsLoggedMessage(std::string_view text, size_t at, size_t prefixPart, std::string_view level) {
  // The search starts before the marker to find the newline that ends the previous line. With no
  // such newline, or with the marker at 0, the line starts at 0.
  size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
  lineStart = (lineStart == std::string_view::npos || at == 0) ? 0 : lineStart + 1;
  std::string_view line = text.substr(lineStart);
  std::string_view lineLevel;
  size_t prefix = LogLinePrefixLength(line, &lineLevel);
  // The prefix is 37 characters of stamp and 10 of level, 47 in all. The server marker shares its
  // first space with the prefix, so it must start at 46 in the line; the address marker shares
  // "VERBOSE: ", nine characters, and must start at 38.
  return prefix != 0 && lineLevel == level && lineStart + prefix == at + prefixPart;
}

}  // namespace

size_t LogLinePrefixLength(std::string_view line, std::string_view* level) {
  constexpr std::string_view kStamp = "dddd-dd-dd dd:dd:dd.ddd [T:xxxxxxxx] ";
  if (!MatchesPattern(line, kStamp)) return 0;
  std::string_view rest = line.substr(kStamp.size());
  // Eight characters of level and the ": " after them.
  if (rest.size() < 10 || rest.substr(8, 2) != ": ") return 0;
  std::string_view padded = rest.substr(0, 8);
  size_t firstChar = padded.find_first_not_of(' ');
  if (firstChar == std::string_view::npos) return 0;
  // Only leading spaces are dropped, so a level padded on the right matches no known name.
  std::string_view name = padded.substr(firstChar);
  for (std::string_view known : kLevels) {
    if (name == known) {
      if (level != nullptr) *level = known;
      return kStamp.size() + 10;
    }
  }
  return 0;
}

std::string FindServerInLogText(std::string_view text) {
  size_t limit = std::string_view::npos;  // markers must start at or before this position
  for (;;) {
    size_t server = text.rfind(kServerMarker, limit);
    size_t address = text.rfind(kAddressMarker, limit);
    bool isServer;
    size_t at;
    if (server == std::string_view::npos && address == std::string_view::npos) return {};
    // The marker nearer the end of the text wins, whichever kind it is.
    if (address == std::string_view::npos || (server != std::string_view::npos && server > address)) {
      isServer = true;
      at = server;
    } else {
      isServer = false;
      at = address;
    }
    std::string_view marker = isServer ? kServerMarker : kAddressMarker;
    std::string_view terminator = isServer ? kServerEnd : kAddressEnd;
    size_t valueStart = at + marker.size();
    // A server line is closed by its newline, so a last line that does not have one yet is passed
    // over.
    size_t valueEnd = text.find(terminator, valueStart);
    // The value belongs to the marker's own line: a terminator on a later line does not close it.
    size_t lineEnd = text.find('\n', valueStart);
    if (!isServer && valueEnd != std::string_view::npos && lineEnd != std::string_view::npos && lineEnd < valueEnd)
      valueEnd = std::string_view::npos;
    bool logged = isServer ? StartsLoggedMessage(text, at, 1, "INFO")
                           : StartsLoggedMessage(text, at, std::string_view("VERBOSE: ").size(), "VERBOSE");
    if (valueEnd != std::string_view::npos && logged) {
      std::string value(text.substr(valueStart, valueEnd - valueStart));
      TrimString(value);
      // An empty value does not end the search; an earlier marker may still hold an address.
      if (!value.empty()) return value;
    }
    // Without this return, at - 1 would wrap to npos and the search would start again from the
    // end, without end.
    if (at == 0) return {};
    limit = at - 1;
  }
}
