// Seeds of the cloud metadata target: the two answers as the HTTP test server writes them, with
// documents of the metadata service's shape (versions listed oldest last; an instance document with
// all three compute members, and one with a number where a text belongs).
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "testbed/http/scripted_http_server.h"

namespace {

std::string Answer(const std::string& body) {
  return testbed::ResponseHead(200, {"Content-Length: " + std::to_string(body.size()), "Content-Type: application/json"}) +
         body;
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  const std::string versions = Answer(R"({"apiVersions":["2021-02-01","2017-03-01"]})");
  sink.Add("all-members", Field(versions) + Answer(R"({"compute":{"location":"westeurope","zone":"1",)"
                                                   R"("physicalZone":"westeurope-AZ01","vmSize":"Standard_D2"}})"));
  sink.Add("number-zone", Field(versions) + Answer(R"({"compute":{"location":"eastus","zone":2}})"));
}
