// Seeds of the token answer target: answers of the token service's shape as the HTTP test server
// writes them, with tokens whose parts the product's Base64 encoder wrote in the URL-safe form.
#include <string>

#include "common/text/base64.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/http/scripted_http_server.h"

namespace {

std::string UrlPart(const std::string& text) {
  std::string part = Base64Encode(text);
  while (!part.empty() && part.back() == '=') part.pop_back();
  for (char& c : part) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return part;
}

std::string Answer(const std::string& payload) {
  const std::string token = UrlPart(R"({"alg":"RS256","typ":"JWT"})") + "." + UrlPart(payload) + ".c2lnbmF0dXJl";
  const std::string body = R"({"token":")" + token + R"(","expires_in":3600})";
  return testbed::ResponseHead(200, {"Content-Length: " + std::to_string(body.size())}) + body;
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  sink.Add("vault", Answer(R"({"data":{"vault_url":"https://vault.example.net/v1","region":"eu","n":5}})"));
  sink.Add("no-data", Answer(R"({"sub":"machine"})"));
}
