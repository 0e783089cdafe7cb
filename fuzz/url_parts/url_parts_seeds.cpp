// Seeds of the URL target: the token service's default URL as the product names it, an update source
// and a vault URL with a port and a query, as the product's settings carry them.
#include "common/http/auth_token.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  sink.Add("token-service", kDefaultAuthTokenUrl);
  sink.Add("update-source", "http://updates.example.net:8080/agent/version.txt");
  sink.Add("vault", "HTTPS://vault.example.net:443/v1/blobs?container=a&x=1");
  sink.Add("bare-host", "appliance.local");
}
