/*
 * Builds JSON texts that a bounded parser must refuse, each paired with the refusal text to
 * expect. The cases are derived from a valid object by adding one bad member, apart from a purely
 * nested text, and the bounds come from the caller's limits.
 */
#include "testbed/json/hostile_json.h"

namespace testbed {

std::string NestedJson(std::size_t levels) {
  std::string text;
  // Each level takes 5 characters to open and 1 to close, plus the innermost 1: two levels make
  // 13.
  text.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += '1';
  text.append(levels, '}');
  return text;
}

std::string WithMember(std::string_view object, std::string_view name, std::string_view value) {
  const std::size_t close = object.rfind('}');
  std::string text(object.substr(0, close));
  // No comma may follow the opening brace. In {"a":{}} the last character before the end is a
  // closing brace, so the object counts as filled.
  const bool empty = text.find_last_not_of(" \t\r\n") == text.rfind('{');
  text += empty ? "\"" : ",\"";
  text.append(name);
  text += "\":";
  text.append(value);
  text.append(object.substr(close));
  return text;
}

std::string WithNestedMember(std::string_view object, std::size_t depth) {
  // The object itself is the first level, so depth must be at least 1.
  return WithMember(object, "x", NestedJson(depth - 1));
}

std::vector<HostileJson> HostileJsonCases(std::string_view object, const winsim::json::Limits& limits) {
  const std::string depthRefusal = "nested deeper than " + std::to_string(limits.maxDepth) + " levels";
  const std::string sizeRefusal = "larger than the limit of " + std::to_string(limits.maxBytes) + " bytes";
  std::string deep = NestedJson(50000);
  // The nested text has 300,001 bytes; where that exceeds maxBytes, the size refusal is expected
  // instead of the depth one.
  const std::string deepRefusal = deep.size() > limits.maxBytes ? sizeRefusal : depthRefusal;
  return {
      {"one level over the depth bound", WithNestedMember(object, limits.maxDepth + 1), depthRefusal},
      {"50,000 levels", std::move(deep), deepRefusal},
      {"1e400", WithMember(object, "n", "1e400"), "out of the range of a double"},
      {"-1e400", WithMember(object, "n", "[-1e400]"), "out of the range of a double"},
      {"a string over the size bound", WithMember(object, "s", std::string(1, '"').append(limits.maxBytes, 's').append("\"")),
       sizeRefusal},
      {"invalid UTF-8", WithMember(object, "s", "\"caf\xC3\x28\""), "not valid UTF-8"},
  };
}

}  // namespace testbed
