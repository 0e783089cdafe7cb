// The one way this tree parses JSON text: picojson behind a pre-scan that refuses text over a size
// bound, nesting over a depth bound (picojson's parser recurses once per level) and bytes that are not
// UTF-8, and that turns every exception of the parser into a parse error with a message.
// Stateless; safe from any thread.
#pragma once

#include <picojson.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace winsim::json {

struct Limits {
  std::size_t maxBytes = 16 * 1024 * 1024;
  // Arrays and objects open at once; 64 is far above any document of this system.
  std::size_t maxDepth = 64;
};

// Parses the JSON value at the start of `text` into `out`; text after the value is ignored, as
// picojson's own string form ignores it. Returns an empty string on success, otherwise what is wrong
// (never empty); `out` is then null.
std::string Parse(std::string_view text, picojson::value& out, const Limits& limits = {});

// The same for a value that is followed by more text: `*consumed` receives the number of bytes the
// value took (only on success).
std::string ParsePrefix(std::string_view text, picojson::value& out, std::size_t* consumed,
                        const Limits& limits = {});

// The pre-scan alone: an empty string when `text` is within `limits` and valid UTF-8.
std::string CheckBounds(std::string_view text, const Limits& limits = {});

}  // namespace winsim::json
