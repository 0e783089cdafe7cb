/*
 * Runs one accept thread that gives each connection a thread of its own, where a single request is
 * read, recorded and answered by playing the handler's steps. One mutex guards the recorded
 * requests, the open descriptors and the stop flag, and one condition variable wakes both waiting
 * tests and paused answers. Stopping shuts the sockets down to break blocking calls, then joins
 * the accept thread before the connection threads.
 */
#include "testbed/http/scripted_http_server.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace testbed {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for negative char values other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Fills method, target, version and headers from the head (request line and header lines).
void ParseHead(std::string_view head, ReceivedRequest& request) {
  bool first = true;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (first) {
      first = false;
      const std::size_t a = line.find(' ');
      // For "GET /a HTTP/1.1" a is 3 and b is 6, so the target is the 2 characters from 4. Without
      // a second space b is npos, the length below stays huge and substr clamps it to the rest of
      // the line.
      const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      request.method = std::string(line.substr(0, a));
      if (a != std::string_view::npos) request.target = std::string(line.substr(a + 1, b - a - 1));
      if (b != std::string_view::npos) request.version = std::string(line.substr(b + 1));
      continue;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon is dropped, not reported.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

AnswerStep Send(std::string bytes) { return {AnswerStep::Kind::Send, std::move(bytes), {}}; }
AnswerStep Pause(std::chrono::milliseconds pause) { return {AnswerStep::Kind::Pause, {}, pause}; }
AnswerStep WaitForClientClose() { return {AnswerStep::Kind::WaitForClientClose, {}, {}}; }
AnswerStep CloseWithoutNotify() { return {AnswerStep::Kind::CloseWithoutNotify, {}, {}}; }

std::string ResponseHead(int status, const std::vector<std::string>& headerLines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const std::string& line : headerLines) head += line + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

// Head and body go out in one Send step. With no close step in the answer, Converse ends it with
// an orderly close.
Answer Respond(int status, std::string body, const std::vector<std::string>& extraHeaders) {
  std::vector<std::string> lines = extraHeaders;
  lines.push_back("Content-Length: " + std::to_string(body.size()));
  return {Send(ResponseHead(status, lines) + body)};
}

std::string Chunk(std::string_view data) {
  char size[20];
  // The size is in hexadecimal, as chunked encoding wants it: 26 bytes of data give "1a".
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

struct ScriptedHttpServer::Impl {
  ServerOptions options;
  Handler handler;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  // Declared after io, which it refers to, so it is also destroyed before it.
  tcp::acceptor acceptor{io};
  std::thread acceptThread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<ReceivedRequest> requests;
  std::map<std::uint64_t, int> liveSockets;  // connection number -> descriptor, while open
  std::uint64_t nextConnection = 0;
  // Finished threads stay here until Stop joins them.
  std::vector<std::thread> connections;

  void AcceptLoop();
  void Serve(tcp::socket socket, std::uint64_t number);
  template <class Stream>
  void Converse(Stream& stream);
  template <class Stream>
  void CloseOrderly(Stream& stream);
  void Stop();
};

void ScriptedHttpServer::Impl::AcceptLoop() {
  for (;;) {
    tcp::socket socket(io);
    error_code ec;
    acceptor.accept(socket, ec);
    // Held from the stop check to the registration below. Either Stop finds this socket in
    // liveSockets and shuts it down, or this loop sees stopping and drops the socket; without the
    // lock a connection could slip between the two and block Stop's join.
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (ec) {
      // These errors concern one connection or one call, so accepting goes on; any other error
      // ends the loop.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      return;
    }
    const std::uint64_t number = nextConnection++;
    // Taken before the move below, which leaves this socket object without a descriptor.
    liveSockets[number] = socket.native_handle();
    connections.emplace_back([this, number, s = std::move(socket)]() mutable { Serve(std::move(s), number); });
  }
}

void ScriptedHttpServer::Impl::Serve(tcp::socket socket, std::uint64_t number) {
  // The descriptor leaves the live set before it is closed, so Stop never shuts down a reused one.
  auto forget = [&] {
    std::lock_guard lock(mutex);
    liveSockets.erase(number);
  };
  if (tls) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    // After a failed handshake nothing is recorded and the handler does not run.
    if (!ec) Converse(stream);
    forget();
    stream.lowest_layer().close(ec);
  } else {
    Converse(socket);
    forget();
    error_code ec;
    socket.close(ec);
  }
}

template <class Stream>
void ScriptedHttpServer::Impl::Converse(Stream& stream) {
  error_code ec;
  asio::streambuf buffer;
  // read_until may take in more than the head, so the buffer can already hold part of the body.
  // headSize counts up to and including the blank line.
  const std::size_t headSize = asio::read_until(stream, buffer, "\r\n\r\n", ec);
  if (ec) return;
  ReceivedRequest request;
  // Leaves out the blank line's CR LF: "GET / HTTP/1.1", "Host: a" and the blank line make 27
  // bytes, of which ParseHead gets 25.
  ParseHead(std::string_view(static_cast<const char*>(buffer.data().data()), headSize - 2), request);
  const std::string length = request.Header("Content-Length");
  std::size_t bodySize = 0;
  // A missing or non-numeric length leaves bodySize at 0, so the request is taken to end with its
  // head.
  std::from_chars(length.data(), length.data() + length.size(), bodySize);
  // Reads just the rest: with a head of 100 bytes, a length of 50 and 120 bytes buffered, 30 more
  // are needed. A client that closes early leaves no record.
  if (buffer.size() < headSize + bodySize) {
    asio::read(stream, buffer, asio::transfer_exactly(headSize + bodySize - buffer.size()), ec);
    if (ec) return;
  }
  request.raw.assign(static_cast<const char*>(buffer.data().data()), headSize + bodySize);
  request.body = request.raw.substr(headSize);
  {
    // Recorded before the handler runs, so a test can wait for a request whose answer is still
    // stalled. The lock ends with this block, which lets the handler call Requests() without a
    // deadlock.
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  changed.notify_all();

  const Answer answer = handler(request);
  for (const AnswerStep& step : answer) {
    switch (step.kind) {
      case AnswerStep::Kind::Send:
        asio::write(stream, asio::buffer(step.bytes), ec);
        if (ec) return;
        break;
      case AnswerStep::Kind::Pause: {
        std::unique_lock lock(mutex);
        // The wait releases the mutex, and the predicate keeps a notification for a new request
        // from cutting the pause short.
        changed.wait_for(lock, step.pause, [&] { return stopping; });
        if (stopping) return;
        break;
      }
      case AnswerStep::Kind::WaitForClientClose: {
        // The reads end with an error when the client closes or when Stop shuts the socket down.
        char scratch[4096];
        while (!ec) stream.read_some(asio::buffer(scratch), ec);
        return;
      }
      case AnswerStep::Kind::Close:
        CloseOrderly(stream);
        return;
      case AnswerStep::Kind::CloseWithoutNotify:
        return;  // Serve closes the TCP connection
    }
  }
  CloseOrderly(stream);
}

template <class Stream>
void ScriptedHttpServer::Impl::CloseOrderly(Stream& stream) {
  error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // Closes the sending side alone: the client reads the answer to its end, and Serve closes the
    // descriptor afterwards.
    stream.shutdown(tcp::socket::shutdown_send, ec);
  } else {
    stream.shutdown(ec);  // sends close_notify and waits for the client's answer or close
  }
}

void ScriptedHttpServer::Impl::Stop() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a pausing thread cannot miss it between testing the predicate and
    // going to sleep.
    stopping = true;
    // Shut down, not closed: each descriptor still belongs to its connection's thread.
    for (const auto& [number, descriptor] : liveSockets) ::shutdown(descriptor, SHUT_RDWR);
  }
  changed.notify_all();
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  // Joined first, as this thread appends to connections; afterwards the list can be walked without
  // the lock. The mutex must be free here because ending connections take it in forget. A handler
  // that is still running is waited for, not interrupted.
  if (acceptThread.joinable()) acceptThread.join();
  for (std::thread& connection : connections) connection.join();
}

ScriptedHttpServer::ScriptedHttpServer(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  try {
    if (impl_->options.tls) {
      impl_->tls.emplace(asio::ssl::context::tls_server);
      impl_->tls->use_certificate_chain_file(impl_->options.certFile.string());
      impl_->tls->use_private_key_file(impl_->options.keyFile.string(), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose; port() reads the choice back from the bound socket.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test HTTP server: ") + e.what());
  }
  // Started last, after the steps that report setup errors, and with the socket already listening,
  // so a client may connect as soon as the constructor returns.
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() { impl_->Stop(); }

std::uint16_t ScriptedHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedHttpServer::Url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port()) + std::string(path);
}

std::vector<ReceivedRequest> ScriptedHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool ScriptedHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Requests are not removed, so count is the total since the start, and enough earlier ones
  // satisfy the wait at once.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace testbed
