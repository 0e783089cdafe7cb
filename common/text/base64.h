// Base64: encoding and lenient decoding in the standard alphabet (A-Z a-z 0-9 + /), and strict
// decoding of the URL-safe one (- _). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

// The standard alphabet (RFC 4648): the character at position n stands for the 6-bit value n.
inline constexpr std::string_view Base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 4648 with "=" padding and no line breaks; empty input gives empty text.
std::string Base64Encode(std::string_view bytes);

// Stops at the first "=" or at the first character outside the alphabet; a trailing group of 2 or
// 3 characters gives 1 or 2 bytes (a lone trailing character gives none).
std::string Base64Decode(std::string_view text);

// base64url with or without its "=" padding; throws std::runtime_error on any other input.
std::string Base64UrlDecode(std::string_view text);
