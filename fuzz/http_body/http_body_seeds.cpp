// Seeds of the body decoder target: the bodies the HTTP test server writes (chunked with a trailer,
// Content-Length, to the end of the stream), each with a few slice sizes.
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "testbed/http/scripted_http_server.h"

namespace {

std::string Seed(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& stream) {
  std::string out(1, static_cast<char>(headers.size()));
  for (const auto& [key, value] : headers) out += fuzz::Field(key) + fuzz::Field(value);
  return out + fuzz::Field("\x03\x01\x07") + stream;
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  const std::string chunked = testbed::Chunk("{\"token\":") + testbed::Chunk("\"abc\"}") + testbed::Chunk("");
  sink.Add("chunked", Seed({{"Transfer-Encoding", "chunked"}}, chunked));
  sink.Add("chunked-trailer", Seed({{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "3"}},
                                   testbed::Chunk("abc") + "0;ext=1\r\nX-Trailer: 1\r\n\r\n"));
  sink.Add("length", Seed({{"Content-Length", "5"}}, "hello, and more"));
  sink.Add("to-end", Seed({{"Connection", "close"}}, "all of it"));
}
