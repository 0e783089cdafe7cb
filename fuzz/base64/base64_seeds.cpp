// Seeds of the Base64 target: texts the encoder writes, one of them with its padding taken off and
// its alphabet made URL-safe, as the token service writes token parts.
#include <string>

#include "common/text/base64.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  sink.Add("empty", "");
  sink.Add("one-byte", Base64Encode("x"));
  sink.Add("two-bytes", Base64Encode("xy"));
  sink.Add("binary", Base64Encode(std::string("\x00\xff\xfe\x10\x80", 5)));
  std::string url = Base64Encode(R"({"alg":"none","typ":"JWT"}?>)");
  while (!url.empty() && url.back() == '=') url.pop_back();
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  sink.Add("token-part", url);
}
