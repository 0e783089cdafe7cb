/*
 * Splits a URL from left to right, cutting the scheme off first, then dividing the rest at its
 * first slash and the front piece at its first colon. A bad scheme or port ends the parse with no
 * result.
 */
#include "common/http/url_parts.h"

#include <algorithm>
#include <cctype>

std::optional<UrlParts> DecomposeUrl(std::string_view url) {
  UrlParts parts;
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd != std::string_view::npos) {
    std::string scheme(url.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (scheme == "HTTP") {
      parts.scheme = "http";
    } else if (scheme == "HTTPS") {
      parts.scheme = "https";
    } else {
      return std::nullopt;
    }
    url.remove_prefix(schemeEnd + 3);
  }

  const std::size_t slash = url.find('/');
  // Without a slash the position is npos, so the authority is the whole remainder and the path
  // stays empty.
  const std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = std::string(url.substr(slash));

  const std::size_t colon = authority.find(':');
  parts.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view portText = authority.substr(colon + 1);
    if (portText.empty()) return std::nullopt;
    unsigned long value = 0;
    for (const char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked per digit, so long input cannot overflow: 65536 fails when 6553 * 10 + 6 is
      // formed.
      if (value > 65535) return std::nullopt;
    }
    parts.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}
