// Seeds of the updater download target: answers of an update source as the HTTP test server writes
// them: a version file with its build number, a chunked one, and a refusal.
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "testbed/http/scripted_http_server.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const std::string version = "133792810840000000\r\n";
  sink.Add("version-file",
           testbed::ResponseHead(200, {"Content-Length: " + std::to_string(version.size())}) + version);
  sink.Add("chunked", testbed::ResponseHead(200, {"Transfer-Encoding: chunked"}) + testbed::Chunk(version) +
                          testbed::Chunk(""));
  sink.Add("forbidden", testbed::ResponseHead(403, {"Content-Length: 9"}) + "forbidden");
}
