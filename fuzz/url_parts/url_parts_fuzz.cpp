// URLs from outside (the token service's, the update source, the vault URL an answer names) through
// DecomposeUrl. Checked: a URL taken splits into a host without '/' or ':', a path that is empty or
// starts with '/' and ends the URL, a scheme that is http, https or none; and the parts written
// back as a URL decompose to the same parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/url_parts.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const std::optional<UrlParts> parts = DecomposeUrl(url);
  if (!parts) return 0;
  FUZZ_CHECK(parts->scheme.empty() || parts->scheme == "http" || parts->scheme == "https", "an unknown scheme was taken");
  FUZZ_CHECK(parts->host.find_first_of("/:") == std::string::npos, "the host holds a '/' or a ':'");
  FUZZ_CHECK(parts->path.empty() || parts->path[0] == '/', "the path does not start with '/'");
  FUZZ_CHECK(url.size() >= parts->path.size() && url.substr(url.size() - parts->path.size()) == parts->path,
             "the path is not the end of the URL");
  FUZZ_CHECK(parts->host.size() + parts->path.size() <= url.size(), "the parts are longer than the URL");

  std::string again = parts->scheme.empty() ? "" : parts->scheme + "://";
  again += parts->host;
  if (parts->port != 0) again.append(":").append(std::to_string(parts->port));
  again += parts->path;
  const std::optional<UrlParts> reparsed = DecomposeUrl(again);
  FUZZ_CHECK(reparsed.has_value(), "the parts written back as a URL are refused");
  FUZZ_CHECK(reparsed->scheme == parts->scheme && reparsed->host == parts->host && reparsed->port == parts->port &&
                 reparsed->path == parts->path,
             "the parts written back as a URL decompose differently");
  return 0;
}
