// JSON texts that every parse site must refuse without crashing, built around a valid document of
// the site, and the nesting helpers behind them. Functions only; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/json/json_parse.h"

namespace testbed {

// {"a":{"a":...1...}}: `levels` objects deep (about six bytes a level).
std::string NestedJson(std::size_t levels);

// The JSON object text `object` with the member `name`: `value` added at its end.
std::string WithMember(std::string_view object, std::string_view name, std::string_view value);

// `object` with a member whose value nests so that the whole text is `depth` levels deep.
std::string WithNestedMember(std::string_view object, std::size_t depth);

struct HostileJson {
  std::string name;
  std::string text;
  std::string refusal;  // a part of the JSON entry's message for it
};

// For a site parsing with `limits`, built around its valid JSON object `object`: one level over the
// depth bound, 50,000 levels (the text is then refused for its size when the bound is below it),
// 1e400 and -1e400, a string that makes the text larger than the size bound, and invalid UTF-8.
std::vector<HostileJson> HostileJsonCases(std::string_view object, const winsim::json::Limits& limits);

}  // namespace testbed
