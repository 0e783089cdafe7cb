// Readable forms of registry values for the command lines and their parsers. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winsim::registry {

// Value data shown as text (UTF-8): strings up to their first NUL, a multi-string's strings joined
// by the two characters "\0", numbers as 0x%08x (%016x for a QWORD) with the decimal in brackets,
// anything else as hex bytes.
std::string DisplayValue(std::uint32_t type, const std::string& data);

// The type number for "REG_SZ", ..., a plain decimal number or "REG_<n>" (TypeName's form of a
// number it has no name for); nullopt when unknown.
std::optional<std::uint32_t> ParseTypeName(const std::string& name);

// Value data from command-line words: a string (one word) gets one NUL, a multi-string's words
// each get a NUL plus the closing NUL, numbers accept decimal or 0x, binary takes hex digits.
// nullopt when the words do not fit the type.
std::optional<std::string> EncodeValue(std::uint32_t type, const std::vector<std::string>& words);

// Bytes from hex digits; blanks, commas and colons between bytes are allowed.
std::optional<std::string> ParseHexBytes(const std::string& text);

}  // namespace winsim::registry
