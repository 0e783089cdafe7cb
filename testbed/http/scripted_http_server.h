// ScriptedHttpServer: an HTTP or HTTPS server on 127.0.0.1 for tests. Each connection carries one
// request; the server records it and plays the answer its handler scripts (bytes, pauses, stalls,
// a clean close or a close without TLS notice). The server owns its threads and sockets; the
// destructor stops every connection and joins them. Requests() and WaitForRequests() may be called
// from any thread; the handler runs on the connection's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed {

// One request as received: `raw` holds every byte read (head and body).
struct ReceivedRequest {
  std::string raw;
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared ignoring case); empty when there is none.
  std::string Header(std::string_view name) const;
};

struct AnswerStep {
  enum class Kind {
    Send,                // write `bytes`
    Pause,               // wait `pause` (cut short when the server stops)
    WaitForClientClose,  // read and discard until the client closes (or the server stops)
    Close,               // orderly close: TLS close_notify, then the TCP connection
    CloseWithoutNotify,  // close the TCP connection without TLS close_notify
  };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
// Steps played in order; an answer that does not end in a close step ends with Close.
using Answer = std::vector<AnswerStep>;

AnswerStep Send(std::string bytes);
AnswerStep Pause(std::chrono::milliseconds pause);
AnswerStep WaitForClientClose();
AnswerStep CloseWithoutNotify();

// A complete answer with Content-Length and "Connection: close"; `extraHeaders` are whole lines
// without their CR LF.
Answer Respond(int status, std::string body, const std::vector<std::string>& extraHeaders = {});
// The head of an answer ("HTTP/1.1 <status> <reason>", the lines, "Connection: close", blank line).
std::string ResponseHead(int status, const std::vector<std::string>& headerLines);
// One chunk of chunked transfer-encoding ("" gives the last chunk "0\r\n\r\n").
std::string Chunk(std::string_view data);

struct ServerOptions {
  bool tls = false;
  std::filesystem::path certFile;  // PEM chain, for tls
  std::filesystem::path keyFile;   // PEM key, for tls
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 at a port of the system's choice; throws std::runtime_error on failure.
  ScriptedHttpServer(ServerOptions options, Handler handler);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const;
  // "http(s)://<host>:<port><path>", the scheme following the server's kind.
  std::string Url(std::string_view path, std::string_view host = "localhost") const;

  std::vector<ReceivedRequest> Requests() const;
  // Waits until at least `count` requests arrived or `timeout` passed; true when they arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testbed
