/*
 * Runs the parser wrapper over a table of accepted and refused texts, then checks caller-supplied
 * limits and the reported end of a value. Refusals are recognised by a fragment of their message,
 * and each must also leave the output null.
 */
#include "winsim/json/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace winsim::json {
namespace {

// Builds `levels` nested objects around a 1: Nested(2) is {"a":{"a":1}}.
std::string Nested(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text.append(levels, '}');
  return text;
}

struct Case {
  const char* name;
  std::string text;
  bool accepted;
  const char* errorPart;  // a part of the message when refused
};

TEST(JsonParseTest, RefusesWhatTheParserCannotTakeAndAcceptsTheRest) {
  // Rows come in pairs around a bound where possible, such as 64 and 65 levels. In the overlong
  // row the quote is byte 0, so the bad sequence is reported at byte 1.
  const Case cases[] = {
      {"depth at the bound", Nested(64), true, ""},
      {"depth over the bound", Nested(65), false, "nested deeper than 64"},
      {"50,000 levels", Nested(50000), false, "nested deeper than 64"},
      {"arrays count as levels", std::string(65, '[') + std::string(65, ']'), false, "nested deeper"},
      {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\\\"{{{\"]", true, ""},
      {"1e400", "{\"n\":1e400}", false, "out of the range of a double"},
      {"-1e400", "[-1e400]", false, "out of the range of a double"},
      {"largest double", "[1.7976931348623157e308]", true, ""},
      {"over the size bound", "\"" + std::string(16 * 1024 * 1024, 'x') + "\"", false, "larger than the limit"},
      {"overlong form", "\"\xC0\x80\"", false, "not valid UTF-8 at byte 1"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false, "not valid UTF-8"},
      {"truncated sequence", "\"\xE2\x82", false, "not valid UTF-8"},
      {"lone continuation byte", "\"\x80\"", false, "not valid UTF-8"},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", false, "not valid UTF-8"},
      {"valid multi-byte text", "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\"", true, ""},
      {"syntax error", "{\"a\":}", false, "syntax error"},
      {"empty text", "", false, ""},
  };
  for (const Case& c : cases) {
    // Starts as true, so finding null later proves that the failed call cleared it.
    picojson::value out(true);
    const std::string error = Parse(c.text, out);
    EXPECT_EQ(error.empty(), c.accepted) << c.name << ": " << error;
    if (!c.accepted) {
      // An empty errorPart is found in any message, so such a row checks only that the text was
      // refused.
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
      EXPECT_TRUE(out.is<picojson::null>()) << c.name;
    }
  }
}

TEST(JsonParseTest, SiteLimitsApply) {
  picojson::value out;
  // The text is 7 bytes long: a limit of 6 refuses it and 7 accepts it, so the bound is inclusive.
  EXPECT_NE(Parse("[1,2,3]", out, Limits{.maxBytes = 6}), "");
  EXPECT_EQ(Parse("[1,2,3]", out, Limits{.maxBytes = 7}), "");
  EXPECT_NE(Parse("[[1]]", out, Limits{.maxDepth = 1}), "");
  EXPECT_EQ(Parse("[[1]]", out, Limits{.maxDepth = 2}), "");
}

TEST(JsonParseTest, PrefixReportsWhereTheValueEnds) {
  picojson::value out;
  std::size_t consumed = 0;
  ASSERT_EQ(ParsePrefix("{\"k\":[1]}  tail", out, &consumed), "");
  // The object takes 9 bytes; the two spaces and the word after it are not counted.
  EXPECT_EQ(consumed, 9u);
  EXPECT_EQ(out.get("k").get<picojson::array>().size(), 1u);
}

}  // namespace
}  // namespace winsim::json
