// Text forms of values in the chunk store's debug output and log lines: the quoted form of texts
// and paths, and the plain display form of a path. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace rerid::util {

// The text in double quotes: \\ \" \t \r \n \0 escaped, characters that are not printable or
// that extend a grapheme as \u{hex}; a single quote stays as it is. Invalid UTF-8 bytes are
// written as \x{hh}.
std::string quote_text(std::string_view text);
// The same for a path, where a single quote is escaped too.
std::string quote_path(const std::filesystem::path& path);
// The quoted form of a path or directory name given as text (single quote escaped).
std::string quote_path_text(std::string_view text);
// The path as UTF-8 for display texts: invalid sequences replaced by U+FFFD, nothing escaped.
std::string display_path(const std::filesystem::path& path);

}  // namespace rerid::util
