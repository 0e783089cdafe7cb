/*
 * Turns Asio's asynchronous operations into blocking calls with a time limit. Connects,
 * handshakes, writes and reads all go through Run, which starts the operation beside a timer and
 * drives the I/O context until both have ended. The shared template works on whatever stream()
 * returns, while the plain and TLS classes supply the connecting and the closing. The outcome is
 * left in error_ until the next operation. For TLS, SetHostName has to come before Connect, since
 * the handshake uses the name.
 */
#include "common/http/client_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "common/format/win_format.h"
#include "common/http/http_errors.h"
#include "common/logging/log_manager.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Other work queued on the same I/O context would run here too and could delay the return.
bool ClientSocketBase::Run(const std::function<void(Completion)>& start, std::chrono::seconds timeout,
                           std::size_t& bytes) {
  bool finished = false;
  bool timedOut = false;
  error_code result;
  std::size_t transferred = 0;
  asio::steady_timer timer(io_);
  start([&](const error_code& ec, std::size_t n) {
    finished = true;
    result = ec;
    transferred = n;
    // Without this, run() would wait out the rest of the time-out after the operation had ended.
    timer.cancel();
  });
  timer.expires_after(timeout);
  timer.async_wait([&](const error_code& ec) {
    // Cancelling gives an error code here, but a timer that had already expired still arrives
    // without one; `finished` covers that case.
    if (!ec && !finished) {
      timedOut = true;
      Abort();
    }
  });
  // A context that ran out of work stays stopped, and run() would return at once without this.
  io_.restart();
  // Run until every handler of this call has run; an exception out of a handler closes the socket
  // so that the remaining handlers end promptly.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      CLogManager::GetInstance().LogVerbose(kLogToFile, L"Unhandled exception: %S\r\n", std::string(e.what()));
      if (!finished) result = asio::error::operation_aborted;
      // Also keeps the timer's handler from marking the call as timed out.
      finished = true;
      Abort();
    }
  }
  bytes = transferred;
  // The time-out takes precedence, because closing the socket makes the operation end with an
  // abort error that would hide the cause.
  error_ = timedOut ? ConnectionTimedOutError() : result;
  return !error_;
}

template <class Stream>
bool StreamClientSocket<Stream>::ConnectTcp(tcp::socket& socket, const Endpoints& endpoints, tcp::endpoint& used) {
  std::size_t ignored = 0;
  return Run(
      [&](Completion done) {
        asio::async_connect(socket, endpoints, [&used, done](const error_code& ec, const tcp::endpoint& endpoint) {
          used = endpoint;
          done(ec, 0);
        });
      },
      idleTimeout_, ignored);
}

template <class Stream>
bool StreamClientSocket<Stream>::Write(asio::streambuf& request, std::size_t& written) {
  written = 0;
  // One time-out per partial write: a slow peer that keeps taking bytes is not cut off.
  while (request.size() > 0) {
    std::size_t n = 0;
    const bool ok = Run([&](Completion done) { stream().async_write_some(request.data(), done); }, idleTimeout_, n);
    // After 4 of 10 bytes are taken, the next pass offers the remaining 6. The count is applied
    // before the failure test, so `written` stays right either way.
    request.consume(n);
    written += n;
    if (!ok) return false;
  }
  return true;
}

template <class Stream>
bool StreamClientSocket<Stream>::ReadUntil(asio::streambuf& response, std::string_view delimiter,
                                           std::chrono::seconds timeout, std::size_t& bytes) {
  // `bytes` counts up to and including the delimiter; the buffer may already hold more beyond it.
  return Run(
      [&](Completion done) { asio::async_read_until(stream(), response, std::string(delimiter), done); },
      timeout, bytes);
}

template <class Stream>
bool StreamClientSocket<Stream>::ReadSome(asio::streambuf& response, std::size_t& bytes) {
  constexpr std::size_t kReadSize = 16384;
  auto space = response.prepare(kReadSize);
  const bool ok = Run([&](Completion done) { stream().async_read_some(space, done); }, idleTimeout_, bytes);
  // Prepared space becomes readable only when committed, and only the bytes that arrived are.
  response.commit(bytes);
  return ok;
}

// The member templates are defined in this source file, so other sources can link only against the
// stream types instantiated here.
template class StreamClientSocket<tcp::socket>;
template class StreamClientSocket<asio::ssl::stream<tcp::socket>>;

PlainClientSocket::PlainClientSocket(asio::io_context& io) : StreamClientSocket(io), socket_(io) {}

bool PlainClientSocket::Connect(const Endpoints& endpoints, tcp::endpoint& used) {
  return ConnectTcp(socket_, endpoints, used);
}

void PlainClientSocket::Abort() {
  // The overload with an error code does not throw, which matters because Run calls Abort while
  // handling an exception.
  error_code ignored;
  socket_.close(ignored);
}

namespace {

asio::ssl::context MakeClientContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    throw boost::system::system_error(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  context.set_options(asio::ssl::context::no_compression);
  context.set_default_verify_paths();
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

}  // namespace

// context_ is declared before stream_, so it exists when the stream is built from it and outlives
// it.
SSLClientSocket::SSLClientSocket(asio::io_context& io)
    : StreamClientSocket(io), context_(MakeClientContext()), stream_(io, context_) {}

bool SSLClientSocket::SetHostName(const std::string& host, std::string& failure) {
  if (SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str()) != 1) {
    error_ = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    failure = error_.message();
    return false;
  }
  // The server name set above only tells the peer which certificate to present; this callback
  // makes the handshake fail when the certificate does not match.
  stream_.set_verify_callback(asio::ssl::host_name_verification(host));
  return true;
}

bool SSLClientSocket::Connect(const Endpoints& endpoints, tcp::endpoint& used) {
  if (!ConnectTcp(stream_.next_layer(), endpoints, used)) return false;
  std::size_t ignored = 0;
  return Run([&](Completion done) {
    stream_.async_handshake(asio::ssl::stream_base::client, [done](const error_code& ec) { done(ec, 0); });
  }, idleTimeout_, ignored);
}

void SSLClientSocket::Abort() {
  error_code ignored;
  // Closes the TCP socket directly, without a TLS shutdown, which would need further exchange with
  // the peer.
  stream_.lowest_layer().close(ignored);
}
