// Seeds of the HTTP answer target: answers the HTTP test server writes (a counted body, a chunked
// one with a trailer, one that runs to the close, a 404).
#include "fuzz/support/fuzz_support.h"
#include "testbed/http/scripted_http_server.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  sink.Add("counted", testbed::ResponseHead(200, {"Content-Length: 21", "Content-Type: application/json"}) +
                          R"({"apiVersions":["1"]})");
  sink.Add("chunked", testbed::ResponseHead(200, {"Transfer-Encoding: chunked"}) + testbed::Chunk("{\"a\":") +
                          testbed::Chunk("1}") + "0\r\nX-Check:   yes\r\n\r\n");
  sink.Add("to-close", testbed::ResponseHead(200, {"Server: x"}) + "all until the close");
  sink.Add("not-found", testbed::ResponseHead(404, {"Content-Length: 0"}));
}
