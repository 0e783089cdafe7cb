// HTTPRequestor: one HTTP/1.1 request over a plain or TLS socket, with the answer's head read under
// a time-out and its body streamed to the caller; HttpPostJson wraps a whole JSON POST. A requestor
// is owned by its caller, serves one request, and is used from one thread; the caller's I/O context
// must outlive it. Every step logs a verbose "HTTPRequestor: " line.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/http/client_socket.h"
#include "common/http/http_message.h"
#include "common/http/url_parts.h"

class HTTPRequestor {
 public:
  // None when the URL is invalid or the socket cannot be made.
  static std::unique_ptr<HTTPRequestor> Create(std::string_view url, boost::asio::io_context& io);

  // Sends the request and reads the answer's status line and headers. `timeoutSeconds` bounds the
  // wait for the whole head, and bounds each stretch without progress while connecting, sending
  // and (later) reading the body. The status code is not judged. One call per requestor.
  std::optional<HttpResponse> Perform(const HttpRequest& request, unsigned timeoutSeconds);

  // Copies the body into `out`: decoded when chunked, exactly Content-Length bytes when announced,
  // else everything until the server closes. False when the stream breaks off or stalls first, or
  // as soon as `out` fails (a stream that refuses bytes past a cap thus bounds the download).
  bool ReadBody(std::ostream& out);

 private:
  HTTPRequestor(boost::asio::io_context& io, UrlParts url, std::unique_ptr<ClientSocketBase> socket);

  boost::asio::io_context& io_;
  UrlParts url_;
  std::unique_ptr<ClientSocketBase> socket_;
  boost::asio::streambuf requestBuffer_;
  boost::asio::streambuf responseBuffer_;
  std::optional<HttpResponse> response_;
  bool performed_ = false;
};

// POSTs `body` as application/json with a 180-second time-out; the answer's body whatever its
// status, or none when any step fails.
std::optional<std::string> HttpPostJson(std::string_view url, std::string_view body);
