/*
 * Feeds HttpBodyDecoder whole or cut-up streams and checks the decoded bytes, when it reports the
 * body complete, and which headers or sizes it refuses.
 */
#include "common/http/body_decoder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Feeds the stream in pieces of `step` bytes, as reads of any size may split it.
std::string DecodeInSteps(const HttpHeaders& headers, const std::string& stream, std::size_t step, bool& complete) {
  HttpBodyDecoder decoder(headers);
  std::ostringstream out;
  // substr shortens the last piece when fewer than `step` bytes are left.
  for (std::size_t at = 0; at < stream.size(); at += step) {
    EXPECT_TRUE(decoder.Feed(std::string_view(stream).substr(at, step), out));
  }
  complete = decoder.complete();
  return out.str();
}

TEST(HttpBodyDecoder, ChunkedAndCountedBodiesSurviveAnySplit) {
  struct Case {
    HttpHeaders headers;
    std::string stream;
    std::string body;
  };
  // In the first row "A" is hexadecimal for 10, the length of "pedia in" with its CR LF, so that
  // line break belongs to the body. The trailer and the bytes after it are swallowed without an
  // error.
  const Case cases[] = {
      {{{"Transfer-Encoding", "gzip, Chunked"}},
       "4\r\nWiki\r\nA;ext=\"x\"\r\npedia in\r\n\r\n0\r\nExpires: never\r\n\r\nIGNORED",
       "Wikipedia in\r\n"},
      {{{"transfer-encoding", "chunked"}}, "0\r\n\r\n", ""},
      {{{"Content-Length", "5"}}, "hello, and more", "hello"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 2u, 3u, 7u, 100u}) {
      SCOPED_TRACE(c.stream + " in steps of " + std::to_string(step));
      bool complete = false;
      EXPECT_EQ(DecodeInSteps(c.headers, c.stream, step, complete), c.body);
      EXPECT_TRUE(complete);
    }
  }
}

TEST(HttpBodyDecoder, TellsWhereTheStreamMayEnd) {
  std::ostringstream out;
  HttpBodyDecoder toEnd(HttpHeaders{{"Content-Type", "text/plain"}});
  EXPECT_TRUE(toEnd.Feed("anything", out));
  EXPECT_FALSE(toEnd.complete());
  EXPECT_TRUE(toEnd.MayEndHere());

  // Eight of nine announced bytes have come, so a close here would cut the body.
  HttpBodyDecoder counted(HttpHeaders{{"Content-Length", "9"}});
  EXPECT_TRUE(counted.Feed("12345678", out));
  EXPECT_FALSE(counted.MayEndHere());

  HttpBodyDecoder conflicting(HttpHeaders{{"Content-Length", "3"}, {"Content-Length", "4"}});
  // No bytes are fed, so the refusal comes from the two differing lengths alone.
  EXPECT_FALSE(conflicting.Feed("", out));
  EXPECT_TRUE(conflicting.error());

  HttpBodyDecoder endless(HttpHeaders{{"Transfer-Encoding", "chunked"}});
  EXPECT_FALSE(endless.Feed(std::string(10000, '1'), out));  // a size line that never ends
}

}  // namespace
