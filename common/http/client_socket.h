// The HTTP client's transports: ClientSocketBase with a plain TCP (PlainClientSocket) and a TLS
// (SSLClientSocket) kind. Each operation runs the caller's I/O context on the calling thread until
// it completes or its time-out passes; a time-out closes the socket on that same thread and leaves
// the error 10060. A socket is owned and used by one thread at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class ClientSocketBase {
 public:
  using Endpoints = boost::asio::ip::tcp::resolver::results_type;

  explicit ClientSocketBase(boost::asio::io_context& io) : io_(io) {}
  virtual ~ClientSocketBase() = default;
  ClientSocketBase(const ClientSocketBase&) = delete;
  ClientSocketBase& operator=(const ClientSocketBase&) = delete;

  // Connects to the first endpoint that accepts, in the given order (and for TLS, handshakes).
  virtual bool Connect(const Endpoints& endpoints, boost::asio::ip::tcp::endpoint& used) = 0;
  // Writes the whole buffer, consuming it.
  virtual bool Write(boost::asio::streambuf& request, std::size_t& written) = 0;
  // Reads until `response` holds `delimiter`; fails with the timed-out error after `timeout`.
  virtual bool ReadUntil(boost::asio::streambuf& response, std::string_view delimiter,
                         std::chrono::seconds timeout, std::size_t& bytes) = 0;
  // Reads at least one byte into `response`.
  virtual bool ReadSome(boost::asio::streambuf& response, std::size_t& bytes) = 0;

  // How long Connect, Write and ReadSome may go without progress before they fail with the
  // timed-out error (Connect and the TLS handshake each get this long).
  void SetIdleTimeout(std::chrono::seconds timeout) { idleTimeout_ = timeout; }
  const boost::system::error_code& error() const { return error_; }

 protected:
  using Completion = std::function<void(const boost::system::error_code&, std::size_t)>;

  // Starts one asynchronous operation through `start` and runs the I/O context until it completes
  // or `timeout` passes; then every handler has run, so nothing refers to this call's state.
  bool Run(const std::function<void(Completion)>& start, std::chrono::seconds timeout, std::size_t& bytes);
  // Closes the transport so that pending operations end; called on the I/O context's thread.
  virtual void Abort() = 0;

  boost::asio::io_context& io_;
  boost::system::error_code error_;
  std::chrono::seconds idleTimeout_{180};
};

// The operations shared by both kinds, over a stream with the Asio stream interface.
template <class Stream>
class StreamClientSocket : public ClientSocketBase {
 public:
  using ClientSocketBase::ClientSocketBase;

  bool Write(boost::asio::streambuf& request, std::size_t& written) override;
  bool ReadUntil(boost::asio::streambuf& response, std::string_view delimiter, std::chrono::seconds timeout,
                 std::size_t& bytes) override;
  bool ReadSome(boost::asio::streambuf& response, std::size_t& bytes) override;

 protected:
  virtual Stream& stream() = 0;
  bool ConnectTcp(boost::asio::ip::tcp::socket& socket, const Endpoints& endpoints,
                  boost::asio::ip::tcp::endpoint& used);
};

class PlainClientSocket final : public StreamClientSocket<boost::asio::ip::tcp::socket> {
 public:
  explicit PlainClientSocket(boost::asio::io_context& io);
  bool Connect(const Endpoints& endpoints, boost::asio::ip::tcp::endpoint& used) override;

 private:
  boost::asio::ip::tcp::socket& stream() override { return socket_; }
  void Abort() override;
  boost::asio::ip::tcp::socket socket_;
};

class SSLClientSocket final : public StreamClientSocket<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> {
 public:
  // TLS 1.2 only, no compression, the system's default trust store (SSL_CERT_FILE and SSL_CERT_DIR
  // are honoured). Throws boost::system::system_error when the TLS context cannot be made.
  explicit SSLClientSocket(boost::asio::io_context& io);

  // Sends `host` as the server name and requires the certificate to match it. False with the TLS
  // library's error text in `failure` when the name cannot be set.
  bool SetHostName(const std::string& host, std::string& failure);
  bool Connect(const Endpoints& endpoints, boost::asio::ip::tcp::endpoint& used) override;

 private:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  TlsStream& stream() override { return stream_; }
  void Abort() override;
  boost::asio::ssl::context context_;
  TlsStream stream_;
};
