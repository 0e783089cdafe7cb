/*
 * Runs a table of URLs through DecomposeUrl and checks both outcomes: the four parts for an
 * accepted URL, an empty optional for a rejected one. Each row is traced by its URL text, so a
 * failure names the input.
 */
#include "common/http/url_parts.h"

#include <gtest/gtest.h>

namespace {

// The defaults let a rejected row stop after `valid`, and they are also what an accepted row
// expects for a part it leaves out.
struct UrlCase {
  const char* url;
  bool valid;
  const char* scheme = "";
  const char* host = "";
  std::uint16_t port = 0;
  const char* path = "";
};

TEST(DecomposeUrl, SplitsSchemeHostPortAndPath) {
  const UrlCase cases[] = {
      {"HtTpS://h:8080/x?q=1", true, "https", "h", 8080, "/x?q=1"},
      {"HTTP://example.com/a/b", true, "http", "example.com", 0, "/a/b"},
      {"https://host", true, "https", "host", 0, ""},
      {"http://h:0/p", true, "http", "h", 0, "/p"},
      {"http://h:65535", true, "http", "h", 65535, ""},
      {"http://h:00080/", true, "http", "h", 80, "/"},
      {"localhost:81/x", true, "", "localhost", 81, "/x"},  // no "://": no scheme
      {"h/p://x", false},  // the text before "://" is the scheme wherever it stands
      {"http://h:65536/", false},
      {"http://h:99999/", false},
      {"http://h:/", false},
      {"http://h:8a/", false},
      {"http://h:+1/", false},
      {"http://h: 1/", false},
      {"ftp://h/", false},
      {"://h/", false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<UrlParts> parts = DecomposeUrl(c.url);
    ASSERT_EQ(parts.has_value(), c.valid);
    // A rejected row has no parts, so dereferencing the optional below would be undefined.
    if (!c.valid) continue;
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path, c.path);
  }
}

}  // namespace
