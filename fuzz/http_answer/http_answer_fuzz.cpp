// A web server's answer to HTTPRequestor, over a real loopback connection: the head through Perform
// (status line and header lines), the body through ReadBody. Checked: header names and values hold
// no CR (a CR ends a line; a bare LF stays in its line, as the requestor's tests hold) and values
// start with no blank; the body is what the body decoder makes of the bytes after
// the head with those headers, and never longer than the answer; nothing throws, nothing waits.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "common/http/body_decoder.h"
#include "common/http/http_requestor.h"
#include "fuzz/support/answer_server.h"
#include "fuzz/support/fuzz_support.h"

namespace {
fuzz::AnswerServer* server = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  server = new fuzz::AnswerServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  server->SetAnswer(answer);
  boost::asio::io_context io;
  std::unique_ptr<HTTPRequestor> requestor = HTTPRequestor::Create(server->Url("/metadata/versions"), io);
  FUZZ_CHECK(requestor != nullptr, "no requestor for a plain URL");
  HttpRequest request;
  request.method = "GET";
  request.version = "HTTP/1.1";
  request.headers = {{"Accept", "*/*"}, {"Connection", "close"}};
  const std::optional<HttpResponse> response = requestor->Perform(request, 30);
  if (!response) return 0;
  for (const auto& [name, value] : response->headers) {
    FUZZ_CHECK(name.find('\r') == std::string::npos && value.find('\r') == std::string::npos, "a header holds a CR");
    FUZZ_CHECK(!value.empty() && value[0] != ' ' && value[0] != '\t', "a header value starts with a blank");
  }
  std::ostringstream body;
  const bool read = requestor->ReadBody(body);
  FUZZ_CHECK(body.str().size() <= answer.size(), "the body is longer than the answer");
  const std::size_t headEnd = answer.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string::npos, "a head was read from an answer without its end");
  if (read) {
    HttpBodyDecoder decoder(response->headers);
    std::ostringstream expected;
    decoder.Feed(std::string_view(answer).substr(headEnd + 4), expected);
    FUZZ_CHECK(body.str() == expected.str(), "the body differs from what its framing gives");
  }
  return 0;
}
