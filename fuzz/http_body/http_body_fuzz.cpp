// An answer's body as HttpBodyDecoder frames it (chunked, Content-Length or to the end of the
// stream): headers and body bytes from the input, the body fed once whole and once in slices whose
// sizes the input also gives. Checked: the framing does not depend on how the stream arrives (same
// body, same end, same failure), a failed decoder stays failed, and the body is never longer than
// the bytes fed nor than a Content-Length.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/http/body_decoder.h"
#include "fuzz/support/fuzz_support.h"

namespace {

struct Outcome {
  std::string body;
  bool fed = true;
  bool complete = false;
  bool mayEnd = false;
};

// Feeds `stream` in slices of the sizes `sizes` gives (cycled; 0 means the whole rest).
Outcome Decode(const HttpHeaders& headers, std::string_view stream, std::string_view sizes) {
  HttpBodyDecoder decoder(headers);
  std::ostringstream out;
  Outcome outcome;
  std::size_t turn = 0;
  while (!stream.empty()) {
    std::size_t n = sizes.empty() ? 0 : static_cast<std::uint8_t>(sizes[turn++ % sizes.size()]);
    if (n == 0 || n > stream.size()) n = stream.size();
    const bool fed = decoder.Feed(stream.substr(0, n), out);
    if (!outcome.fed) FUZZ_CHECK(!fed, "a failed decoder took more bytes");
    outcome.fed = fed;
    stream.remove_prefix(n);
  }
  outcome.body = out.str();
  outcome.complete = decoder.complete();
  outcome.mayEnd = decoder.MayEndHere();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  HttpHeaders headers;
  std::optional<std::uint64_t> length;
  for (int n = in.TakeByte() % 5; n > 0; --n) {
    std::string key(in.TakeField());
    std::string value(in.TakeField());
    headers.emplace_back(std::move(key), std::move(value));
  }
  const std::string_view sizes = in.TakeField();
  const std::string_view stream = in.Rest();

  const Outcome whole = Decode(headers, stream, {});
  const Outcome sliced = Decode(headers, stream, sizes);
  FUZZ_CHECK(whole.fed == sliced.fed, "the framing failed for one arrival of the stream and not for another");
  if (whole.fed) {
    FUZZ_CHECK(whole.body == sliced.body, "the body depends on how the stream arrived");
    FUZZ_CHECK(whole.complete == sliced.complete && whole.mayEnd == sliced.mayEnd,
               "the end of the body depends on how the stream arrived");
  }
  FUZZ_CHECK(whole.body.size() <= stream.size(), "the body is longer than the stream");
  for (const auto& [key, value] : headers) {
    if (key == "Content-Length" && value.find_first_not_of("0123456789") == std::string::npos && !value.empty() &&
        value.size() < 19)
      length = std::stoull(value);
  }
  if (length && headers.size() == 1) FUZZ_CHECK(whole.body.size() <= *length, "the body is longer than its length");
  return 0;
}
