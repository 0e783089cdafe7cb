// HttpRequest and HttpResponse: the request and answer records of the HTTP client. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string version;
  HttpHeaders headers;                     // sent in this order, after Host
  std::optional<std::vector<char>> body;   // Content-Length is sent only when a body is present
};

struct HttpResponse {
  std::string httpVersion;
  std::uint32_t statusCode = 0;
  std::string message;   // the first word after the status code
  HttpHeaders headers;   // as received
};
