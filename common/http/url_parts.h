// UrlParts and DecomposeUrl: the split of an http or https URL into scheme, host, port and path.
// Plain values and a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct UrlParts {
  std::string scheme;      // "http", "https", or empty when the URL has no "://"
  std::string host;
  std::uint16_t port = 0;  // 0 when the URL names none
  std::string path;        // from the first "/" after the host to the end, query included; may be empty
};

// None when the scheme is neither http nor https (compared ignoring case) or the port text is not
// one or more decimal digits with a value of at most 65535.
std::optional<UrlParts> DecomposeUrl(std::string_view url);
