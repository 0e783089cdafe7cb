/*
 * Answers HTTP or HTTPS requests on a loopback port with bytes a caller has set beforehand. A
 * background thread accepts a connection, wraps it in TLS when a context exists, reads one
 * request, writes one answer and closes before it accepts again. The answers, last head, count and
 * stop flag are shared with the calling threads under one mutex. The acceptor and the TLS context
 * are set up before the thread starts, so it uses them without that lock.
 */
#include "fuzz/support/answer_server.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fuzz/support/fuzz_support.h"
#include "testbed/certs/test_pki.h"

namespace fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxRequestBytes = 1 << 20;

// The value of the Content-Length header of a head, 0 when there is none.
std::size_t ContentLength(std::string_view head) {
  // The head comes without its final blank line, so its last line has no CRLF: end becomes
  // head.size(), and at = end + 2 then ends the loop.
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // from_chars leaves length at 0 when the value is no number or overflows, and stops at the
    // first non-digit, so "12x" gives 12. The first Content-Length line decides.
    std::size_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    return std::min(length, kMaxRequestBytes);
  }
  return 0;
}

}  // namespace

// The acceptor is built from io, so io must stay declared before it.
struct AnswerServer::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> answers;
  std::size_t next = 0;  // the answer of the next connection
  std::string lastHead;
  std::size_t count = 0;
  bool stopping = false;

  template <class Stream>
  void Converse(Stream& stream) {
    error_code ec;
    asio::streambuf buffer(kMaxRequestBytes);
    // read_until may take in part of the body too. With headSize 100, a body of 50 and 120 bytes
    // buffered, 150 - 120 = 30 bytes are still to be read.
    const std::size_t headSize = asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(static_cast<const char*>(buffer.data().data()), headSize - 4);
    const std::size_t body = ContentLength(head);
    if (buffer.size() < headSize + body) asio::read(stream, buffer, asio::transfer_exactly(headSize + body - buffer.size()), ec);
    std::string bytes;
    {
      // The request is recorded before its answer goes out, so a client holding answer bytes finds
      // its request already counted. The lock ends before the write, so a slow client does not
      // block callers.
      std::lock_guard lock(mutex);
      lastHead = head;
      ++count;
      // Two answers are picked as indexes 0, 1, 1 and so on. An empty list sends nothing. A
      // connection that fails before its head is complete uses up no answer.
      if (!answers.empty()) bytes = answers[std::min(next++, answers.size() - 1)];
    }
    asio::write(stream, asio::buffer(bytes), ec);
  }

  void Serve(tcp::socket socket) {
    // A client that stops talking does not hold the server.
    const timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    error_code ec;
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        Converse(stream);
        // Sends the TLS close notice, which lets the client tell a finished answer from a broken
        // connection.
        stream.shutdown(ec);
      }
      stream.lowest_layer().close(ec);
    } else {
      Converse(socket);
      // Ends the sending side first, then drains what the client still sends: closing a socket
      // with unread data can reset the connection and lose the end of the answer.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      char scratch[256];
      while (!ec) socket.read_some(asio::buffer(scratch), ec);  // until the client has closed
      socket.close(ec);
    }
  }

  void Loop() {
    for (;;) {
      tcp::socket socket(io);
      error_code ec;
      acceptor.accept(socket, ec);
      {
        // Checked after failed accepts too, because the destructor wakes this thread by making
        // accept fail.
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      if (!ec) Serve(std::move(socket));
    }
  }
};

AnswerServer::AnswerServer(bool tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    UseQuietEnvironment();
    // One authority serves every TLS server of the process. OpenSSL consults the two variables
    // when default verify paths are loaded, so a client must load them after this constructor has
    // run.
    static const testbed::TestPki pki = testbed::TestPki::Create(ScratchFolder() / "pki");
    // Only the test authority is trusted: the system's store stays out of the way.
    ::setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (ScratchFolder() / "pki").c_str(), 1);
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(pki.serverCert.string());
    impl_->tls->use_private_key_file(pki.serverKey.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which Url reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Started last, so a throw in an earlier step leaves no running thread behind.
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

AnswerServer::~AnswerServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  // Waits for a connection still being served, since the thread uses impl_ until it returns.
  impl_->thread.join();
}

// The path is appended unchanged, so it should begin with "/".
std::string AnswerServer::Url(std::string_view path) const {
  const std::string port = std::to_string(impl_->acceptor.local_endpoint().port());
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + port + std::string(path);
}

void AnswerServer::SetAnswers(std::vector<std::string> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers = std::move(answers);
  // Starts again at the first new answer; the request count and last head carry on.
  impl_->next = 0;
}

std::string AnswerServer::LastRequestHead() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastHead;
}

std::size_t AnswerServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->count;
}

}  // namespace fuzz
