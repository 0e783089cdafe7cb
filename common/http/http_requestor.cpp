/*
 * Carries one HTTP exchange per object: Create picks the transport, Perform sends the request and
 * reads the answer's head, and ReadBody delivers the rest. The calls must come in that order,
 * because ReadBody needs the headers that Perform stored and the bytes it left in responseBuffer_.
 * HttpBodyDecoder decides where the body ends. HttpPostJson runs the whole sequence for one JSON
 * post. Failures come back as a null pointer, an empty optional or false.
 */
#include "common/http/http_requestor.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <exception>
#include <sstream>

#include "common/format/win_format.h"
#include "common/http/body_decoder.h"
#include "common/http/http_errors.h"
#include "common/logging/log_manager.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using voduzo::EscapeOutsideText;

namespace {

// Perform applies this to each wait on the socket, not to the exchange as a whole.
constexpr unsigned kPostJsonTimeoutSeconds = 180;

CLogManager& Log() { return CLogManager::GetInstance(); }

// Splits `text` at the next CR, skipping the LF after it; false when nothing is left.
bool NextLine(std::string_view& text, std::string_view& line) {
  // An empty line still returns true, so ParseHead can tell the blank line that ends the head from
  // the end of the text. "a\r\nb" yields "a" and leaves "b".
  if (text.empty()) return false;
  const std::size_t cr = text.find('\r');
  line = text.substr(0, cr);
  text.remove_prefix(cr == std::string_view::npos ? text.size() : cr + 1);
  if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void ParseHead(std::string_view head, HttpResponse& response) {
  std::string_view line;
  // The result can be ignored: the head ends in the four-byte delimiter, so it is never empty.
  NextLine(head, line);
  std::istringstream status{std::string(line)};
  // Extraction stops at white space, so "HTTP/1.1 404 Not Found" gives 404 and "Not". A status
  // that is not a number leaves statusCode 0 and the message empty.
  status >> response.httpVersion >> response.statusCode >> response.message;
  Log().LogVerbose(kLogToFile, L"HTTPRequestor: response header http_version=%S, status_code=%u, message%S.\r\n",
                   EscapeOutsideText(response.httpVersion), static_cast<unsigned>(response.statusCode),
                   EscapeOutsideText(response.message));

  while (NextLine(head, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the answer.
    if (colon == std::string_view::npos) continue;
    std::size_t valueStart = colon + 1;
    while (valueStart < line.size() && IsBlank(line[valueStart])) ++valueStart;
    // A header with no value is left out of the list. For "Content-Length: 5" the colon is at 14
    // and the value starts at 16.
    if (valueStart == line.size()) continue;
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(valueStart)));
    Log().LogVerbose(kLogToFile, L"HTTPRequestor: header: key=%S value=%S.\r\n",
                     EscapeOutsideText(response.headers.back().first), EscapeOutsideText(response.headers.back().second));
  }
}

// A TLS peer that closes without a closing alert gives stream_truncated instead of eof. Both count
// as the end of the stream, and the decoder then says whether the body may end there.
bool IsEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

HTTPRequestor::HTTPRequestor(asio::io_context& io, UrlParts url, std::unique_ptr<ClientSocketBase> socket)
    : io_(io), url_(std::move(url)), socket_(std::move(socket)) {}

std::unique_ptr<HTTPRequestor> HTTPRequestor::Create(std::string_view url, asio::io_context& io) {
  std::optional<UrlParts> parts = DecomposeUrl(url);
  if (!parts) {
    Log().LogInfo(kLogToFile, L"HTTPRequestor: invalid url string: %S.\r\n", EscapeOutsideText(url));
    return nullptr;
  }
  Log().LogVerbose(kLogToFile, L"HTTPRequestor: URL decompose %S %S %S.\r\n", parts->scheme,
                   EscapeOutsideText(parts->host), EscapeOutsideText(parts->path));

  std::unique_ptr<ClientSocketBase> socket;
  if (parts->scheme == "https") {
    Log().LogVerbose(kLogToFile, L"HTTPRequestor: connecting over SSL.\r\n");
    std::unique_ptr<SSLClientSocket> tls;
    // Making the TLS context can throw; here that becomes a null result like the other failures.
    try {
      tls = std::make_unique<SSLClientSocket>(io);
    } catch (const std::exception& e) {
      Log().LogVerbose(kLogToFile, L"HTTPRequestor: ssl socket creation failed: %S.\r\n", std::string(e.what()));
      return nullptr;
    }
    std::string failure;
    // Done while the pointer still has its TLS type, as the base class has no SetHostName.
    if (!tls->SetHostName(parts->host, failure)) {
      Log().LogVerbose(kLogToFile, L"HTTPRequestor: failed to set host name: %S.\r\n", failure);
      return nullptr;
    }
    socket = std::move(tls);
  } else {
    Log().LogVerbose(kLogToFile, L"HTTPRequestor: using plain socket.\r\n");
    socket = std::make_unique<PlainClientSocket>(io);
  }
  return std::unique_ptr<HTTPRequestor>(new HTTPRequestor(io, std::move(*parts), std::move(socket)));
}

std::optional<HttpResponse> HTTPRequestor::Perform(const HttpRequest& request, unsigned timeoutSeconds) {
  if (performed_) return std::nullopt;
  // Set before any step that can fail, so a failed attempt uses up the object too.
  performed_ = true;
  const std::chrono::seconds timeout(timeoutSeconds);
  socket_->SetIdleTimeout(timeout);

  // A port in the URL is used; without one the scheme names the service (80 or 443).
  Log().LogVerbose(kLogToFile, L"HTTPRequestor: resolving address.\r\n");
  const std::string service = url_.port != 0 ? std::to_string(url_.port) : url_.scheme;
  tcp::resolver resolver(io_);
  error_code ec;
  // address_configured limits the results to address families that this machine has an address
  // for.
  const tcp::resolver::results_type endpoints =
      resolver.resolve(url_.host, service, tcp::resolver::address_configured, ec);
  if (ec) {
    Log().LogVerbose(kLogToFile, L"HTTPRequestor: endpoint resolution failed: %S.\r\n", ErrorText(ec));
    return std::nullopt;
  }

  Log().LogVerbose(kLogToFile, L"HTTPRequestor: connecting.\r\n");
  tcp::endpoint used;
  if (!socket_->Connect(endpoints, used)) {
    Log().LogVerbose(kLogToFile, L"HTTPRequestor: connection error: %S.\r\n", ErrorText(socket_->error()));
    return std::nullopt;
  }

  Log().LogVerbose(kLogToFile, L"HTTPRequestor: sending request.\r\n");
  Log().LogVerbose(kLogToFile, L"HTTPRequestor: forming request.\r\n");
  {
    std::ostream out(&requestBuffer_);
    out << request.method << ' ' << url_.path << ' ' << request.version << "\r\n";
    out << "Host: " << url_.host;
    // The port is named only when the URL gave one: port 8443 is sent as "Host: name:8443".
    if (url_.port != 0) out << ':' << url_.port;
    out << "\r\n";
    // Host and Content-Length are written here, so a caller that also lists them in `headers`
    // would send them twice.
    for (const auto& [key, value] : request.headers) out << key << ": " << value << "\r\n";
    // A body that is present but empty still sends "Content-Length: 0".
    if (request.body) out << "Content-Length: " << request.body->size() << "\r\n";
    out << "\r\n";
    if (request.body) out.write(request.body->data(), static_cast<std::streamsize>(request.body->size()));
  }
  std::size_t written = 0;
  if (!socket_->Write(requestBuffer_, written)) {
    Log().LogVerbose(kLogToFile, L"HTTPRequestor: send request failed: %S.\r\n", ErrorText(socket_->error()));
    return std::nullopt;
  }
  if (written == 0) return std::nullopt;

  Log().LogVerbose(kLogToFile, L"HTTPRequestor: reading response.\r\n");
  std::size_t headSize = 0;
  // The read may take in the first bytes of the body as well; headSize covers only the head with
  // its blank line.
  if (!socket_->ReadUntil(responseBuffer_, "\r\n\r\n", timeout, headSize)) {
    Log().LogVerbose(kLogToFile, L"HTTPRequestor: read response failed: %S.\r\n", ErrorText(socket_->error()));
    return std::nullopt;
  }
  HttpResponse response;
  // The view points into the buffer, so parsing, which copies what it keeps, has to come before
  // consume.
  ParseHead(std::string_view(static_cast<const char*>(responseBuffer_.data().data()), headSize), response);
  responseBuffer_.consume(headSize);
  // Kept for ReadBody, which chooses the framing from these headers.
  response_ = response;
  return response;
}

bool HTTPRequestor::ReadBody(std::ostream& out) {
  Log().LogVerbose(kLogToFile, L"HTTPRequestor: reading data.\r\n");
  if (!response_) return false;
  // Each call starts with a new decoder at the beginning of a body, so ReadBody fits one call per
  // exchange.
  HttpBodyDecoder decoder(response_->headers);
  error_code failure;
  for (;;) {
    const auto pending = responseBuffer_.data();
    // Feeding comes before reading because body bytes may have arrived with the head. Even with
    // nothing pending, this pass brings out a bad Content-Length or a body of length zero before
    // the socket is waited on.
    const bool fed = decoder.Feed(std::string_view(static_cast<const char*>(pending.data()), pending.size()), out);
    responseBuffer_.consume(pending.size());
    if (!fed) {
      failure = decoder.error();
      break;
    }
    // A stream reports a failed write through its state, so it is tested after each piece to stop
    // the transfer early.
    if (!out) {
      failure = MakeErrorCode(HttpBodyError::kOutputFailed);
      break;
    }
    // Returns as soon as the framing is satisfied, without waiting for the peer to close.
    if (decoder.complete()) return true;
    std::size_t bytes = 0;
    if (!socket_->ReadSome(responseBuffer_, bytes)) {
      const error_code& ec = socket_->error();
      // Other socket errors are passed on unchanged. If the stream ends after 60 of 100 announced
      // bytes, MayEndHere is false and the failure is kCutShort.
      if (!IsEndOfStream(ec)) {
        failure = ec;
      } else if (decoder.MayEndHere()) {
        return true;
      } else {
        failure = MakeErrorCode(HttpBodyError::kCutShort);
      }
      break;
    }
  }
  Log().LogVerbose(kLogToFile, L"HTTPRequestor: data read failed: %S.\r\n", ErrorText(failure));
  return false;
}

std::optional<std::string> HttpPostJson(std::string_view url, std::string_view body) {
  // Declared before the requestor so that it is destroyed after it; the socket inside holds a
  // reference to it.
  asio::io_context io;
  std::unique_ptr<HTTPRequestor> requestor = HTTPRequestor::Create(url, io);
  if (!requestor) return std::nullopt;
  HttpRequest request;
  request.method = "POST";
  request.version = "HTTP/1.1";
  // "Connection: close" asks the server to close after the answer, which also ends a body sent
  // without a length.
  request.headers = {{"Accept", "*/*"}, {"Content-Type", "application/json"}, {"Connection", "close"}};
  request.body.emplace(body.begin(), body.end());
  // Only the presence of an answer is tested; the body is returned whatever the status code.
  if (!requestor->Perform(request, kPostJsonTimeoutSeconds)) return std::nullopt;
  std::ostringstream answer;
  if (!requestor->ReadBody(answer)) return std::nullopt;
  return answer.str();
}
