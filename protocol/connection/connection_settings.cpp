/*
 * Builds TLS connection settings and opens Thrift clients from them for three services.
 * MakeConnectionSettings prepares a socket factory with the trusted certificates and the host
 * check, and ConnectionSettingsHolder hands the result out as an unchanging snapshot. The Open
 * methods share OpenProtocol, which connects, runs the handshake and turns on keep-alive. Backup
 * manager and endpoint manager clients must also echo a ping before they are handed out, and the
 * backup manager's factory reads the holder again for each new connection.
 */
#include "connection_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thrift/TOutput.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <locale>
#include <stdexcept>
#include <system_error>

#include "bounded_protocol.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"

using apache::thrift::transport::AccessManager;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLSocket;
using apache::thrift::transport::TSSLSocketFactory;

namespace fs = std::filesystem;

namespace {

// The agent's list, with the anonymous and null suites that "!ADH" leaves in taken out as well.
constexpr char kCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";

// The product is formed in 64 bits and then clamped: 2,147,484 seconds would be 2,147,484,000 ms,
// above INT_MAX, and becomes 2,147,483,647. Negative values become 0.
int SecondsToMs(std::int64_t seconds) {
  return static_cast<int>(std::clamp<std::int64_t>(seconds * 1000, 0, INT_MAX));
}

// The binary form of an address literal, or empty when `text` is none.
std::string AddressBytes(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 4);
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 16);
  return {};
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Thrift's GlobalOutput is one object for the whole process, so this redirects the messages of
// every Thrift connection in it, including those from setSendTimeoutKeepAlive.
void LogTransportDiagnostics() {
  apache::thrift::GlobalOutput.setOutputFunction([](const char* text) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(text));
  });
}

// Zero means "not configured", not "no waiting". The Open methods then use their own default bound
// for the handshake.
void ConnectionSettings::SetSocketTimeout(std::int32_t seconds) {
  if (seconds == 0) {
    socketTimeout.reset();
  } else {
    socketTimeout = seconds;
  }
}

// The time-outs go on before open so that they also cover connecting and the handshake. The caller
// keeps the socket to change them later. A failed connect or handshake leaves as an exception.
std::shared_ptr<apache::thrift::protocol::TProtocol> ConnectionSettings::OpenProtocol(
    const std::shared_ptr<TSSLSocket>& socket, int ioTimeoutMs) const {
  socket->setConnTimeout(connectTimeoutMs);
  socket->setSendTimeout(ioTimeoutMs);
  socket->setRecvTimeout(ioTimeoutMs);
  auto transport = std::make_shared<TBufferedTransport>(socket, kTransportBufferBytes, kTransportBufferBytes);
  auto protocol = rezeze::MakeBoundedBinaryProtocol(transport);
  transport->open();
  // Handshake now, under the time-out just set (a write of nothing runs it), rather than inside the
  // first call, whose own time-out may be none.
  socket->write(reinterpret_cast<const uint8_t*>(""), 0);
  socket->setKeepAlive(true);
  // Must come after open, because it returns without doing anything on a closed socket.
  setSendTimeoutKeepAlive(*socket);
  return protocol;
}

std::shared_ptr<rezeze::BackupAgentClient> ConnectionSettings::OpenBackupAgentClient(
    std::shared_ptr<TSSLSocket> socket) const {
  auto protocol = OpenProtocol(socket, socketTimeout ? SecondsToMs(*socketTimeout) : handshakeTimeoutMs);
  // The handshake bound has done its work by now; zero lets later calls on this client wait
  // without limit. There is no ping proof here to keep it on for.
  if (!socketTimeout) {
    socket->setSendTimeout(0);
    socket->setRecvTimeout(0);
  }
  return std::make_shared<rezeze::BackupAgentClient>(protocol);
}

std::shared_ptr<rezeze::BackupManagerClient> ConnectionSettings::OpenBackupManagerClient(
    std::shared_ptr<TSSLSocket> socket) const {
  // Without a configured time-out the handshake bound stays on until the ping proof is done.
  return std::make_shared<rezeze::BackupManagerClient>(
      OpenProtocol(socket, socketTimeout ? SecondsToMs(*socketTimeout) : handshakeTimeoutMs));
}

// Unlike the other two, an unset time-out leaves endpointIoTimeoutMs in force for the client's
// later calls too.
std::shared_ptr<rezeze::EndpointManagerClient> ConnectionSettings::OpenEndpointManagerClient(
    std::shared_ptr<TSSLSocket> socket) const {
  return std::make_shared<rezeze::EndpointManagerClient>(
      OpenProtocol(socket, socketTimeout ? SecondsToMs(*socketTimeout) : endpointIoTimeoutMs));
}

// Null stands for every failure: a wrong port, a failed connection or a ping answer that does not
// match. No exception gets out of the connection attempt.
std::shared_ptr<rezeze::EndpointManagerClient> ConnectionSettings::CreateEndpointManagerClient() const {
  CLogManager& log = CLogManager::GetInstance();
  if (port != kEndpointManagerPort) {
    log.LogError(kLogToFile, L"Invalid port configured: %d\r\n", port);
    return nullptr;
  }
  try {
    // This is no TException, so it ends in the catch-all below and the caller gets null.
    if (!socketFactory) throw std::logic_error("no socket factory");
    std::shared_ptr<rezeze::EndpointManagerClient> client =
        OpenEndpointManagerClient(socketFactory->createSocket(host, port));
    if (EndpointPingCheck(*client)) return client;
  } catch (const apache::thrift::TException& e) {
    log.LogWarning(kLogToFile, L"%s TException: %S.\r\n", kEndpointManagerLabel, voduzo::EscapeOutsideText(e.what()));
  } catch (...) {
    log.LogWarning(kLogToFile, L"%s unexpected exception.\r\n", kEndpointManagerLabel);
  }
  return nullptr;
}

// Connection errors reach the caller as exceptions, unlike in CreateEndpointManagerClient. The
// socket factory must already be set, as MakeConnectionSettings does.
std::shared_ptr<rezeze::BackupAgentIf> ConnectionSettings::CreateBackupAgentClient() const {
  return OpenBackupAgentClient(socketFactory->createSocket(host, port));
}

// The returned share keeps its snapshot alive, so a caller in the middle of connecting goes on
// with consistent values even if Set replaces them.
std::shared_ptr<const ConnectionSettings> ConnectionSettingsHolder::Get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return settings_;
}

// An empty argument stores null; from then on the backup manager's factory gives no connection
// until new settings are set.
void ConnectionSettingsHolder::Set(std::optional<ConnectionSettings> settings) {
  auto next = settings ? std::make_shared<const ConnectionSettings>(std::move(*settings)) : nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  settings_ = std::move(next);
}

bool CheckCertificateDirectory(const std::string& folder, bool selfSigned) {
  CLogManager& log = CLogManager::GetInstance();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    log.LogError(kLogToFile, L"Certificate directory %s not found.\r\n", Utf8ToWide(folder));
    return false;
  }
  // An iterator that fails to open equals the end iterator, so a folder that cannot be read is
  // reported here as empty too. Only self-signed mode needs at least one entry.
  if (selfSigned && fs::directory_iterator(folder, error) == fs::directory_iterator()) {
    log.LogError(kLogToFile, L"Certificate directory %s does not contain any certificates.\r\n", Utf8ToWide(folder));
    return false;
  }
  return true;
}

bool LoadTrustedCertificatesFromDirectory(const std::string& folder, TSSLSocketFactory& factory, bool selfSigned) {
  if (!CheckCertificateDirectory(folder, selfSigned)) return false;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    std::error_code statusError;
    // The extension test is case-sensitive, so "ca.pem" is loaded and "ca.PEM" is passed over.
    // Subfolders are not entered.
    if (!entry.is_regular_file(statusError) || entry.path().extension() != ".pem") continue;
    try {
      factory.loadTrustedCertificates(entry.path().c_str());
    } catch (const std::exception& e) {
      CLogManager::GetInstance().LogError(kLogToFile, L"Cannot load trusted certificate %s: %S\r\n",
                                          Utf8ToWide(entry.path().string()), e.what());
      // One bad file stops the whole load. Through MakeSslSocketFactory the exception reaches
      // MakeConnectionSettings, which then gives no settings at all.
      throw;
    }
  }
  return true;
}

bool LoadTrustedCertificates(TSSLSocketFactory& factory, bool selfSigned) {
  fs::path folder = fs::path(WideToUtf8(GetModuleDirectory())) / "certs";
  // The scan of "certs" does not descend, so the certificates in this subfolder are trusted only
  // in self-signed mode.
  if (selfSigned) folder /= "self-signed";
  return LoadTrustedCertificatesFromDirectory(folder.string(), factory, selfSigned);
}

std::shared_ptr<TSSLSocketFactory> MakeSslSocketFactory(bool selfSigned, const std::string& host) {
  auto factory = std::make_shared<TSSLSocketFactory>(apache::thrift::transport::SSLTLS);
  LoadTrustedCertificates(*factory, selfSigned);
  factory->ciphers(kCipherList);
  // Verify the chain during the handshake and refuse a server that presents no certificate.
  factory->authenticate(true);
  // In self-signed mode the expected host is empty, which makes each verify overload answer ALLOW;
  // acceptance then rests on the chain check against the loaded certificates.
  factory->access(std::make_shared<CheckHostAccessManager>(selfSigned ? std::string() : host));
  return factory;
}

// The port is stored unchecked; the functions that create endpoint and backup manager clients test
// it. An empty result can go straight to ConnectionSettingsHolder::Set, which takes it as "no
// settings".
std::optional<ConnectionSettings> MakeConnectionSettings(const std::string& host, std::int32_t port,
                                                         bool selfSigned) {
  try {
    ConnectionSettings settings;
    settings.socketFactory = MakeSslSocketFactory(selfSigned, host);
    settings.host = host;
    settings.port = port;
    settings.selfSigned = selfSigned;
    return settings;
  } catch (...) {
    return std::nullopt;
  }
}

AccessManager::Decision CheckHostAccessManager::verify(const sockaddr_storage&) noexcept {
  // SKIP is not a refusal: Thrift goes on to the names in the certificate and rejects the peer if
  // none of them gets ALLOW. ALLOW here ends the check before any name is read.
  return expectedHost_.empty() ? ALLOW : SKIP;
}

AccessManager::Decision CheckHostAccessManager::verify(const std::string&, const char* name, int size) noexcept {
  if (expectedHost_.empty()) return ALLOW;
  if (name == nullptr || size <= 0) return SKIP;
  // Host names compare without regard to ASCII case, the configured one and the certificate's alike.
  const std::string expected = ToLowerCopy(expectedHost_, std::locale::classic());
  const std::string certName = ToLowerCopy(std::string_view(name, static_cast<std::size_t>(size)), std::locale::classic());
  if (!AddressBytes(expected).empty()) return certName == expected ? ALLOW : SKIP;
  if (certName == expected) return ALLOW;
  std::string suffix;
  const std::size_t star = certName.find('*');
  if (star == std::string::npos) {
    suffix = "." + certName;
  } else {
    // Only the text after the first star counts; it must start a label and hold no further star.
    suffix = certName.substr(star + 1);
    // "*" leaves an empty suffix, "*." leaves only a dot and "*com" does not start at a label, so
    // all three are skipped.
    if (suffix.size() < 2 || suffix[0] != '.' || suffix.find('*') != std::string::npos) return SKIP;
  }
  if (suffix == "." || suffix.find("..") != std::string::npos) return SKIP;
  // For "*.example.com" the suffix is ".example.com": the host "app.example.com" ends with it and
  // is longer, so it is allowed, while "example.com" lacks the leading dot and is skipped.
  return EndsWith(expected, suffix) && expected.size() > suffix.size() ? ALLOW : SKIP;
}

// Handles address entries, which a certificate holds as raw bytes, not text. The comparison
// includes the length, so a 4-byte IPv4 address cannot equal a 16-byte IPv6 one. A configured host
// name has no binary form and is skipped.
AccessManager::Decision CheckHostAccessManager::verify(const sockaddr_storage&, const char* data, int size) noexcept {
  if (expectedHost_.empty()) return ALLOW;
  const std::string expected = AddressBytes(expectedHost_);
  if (expected.empty() || data == nullptr || size <= 0) return SKIP;
  return expected == std::string(data, static_cast<std::size_t>(size)) ? ALLOW : SKIP;
}

// Probing starts after 60 idle seconds and repeats every 60, far sooner than the usual system
// default of two hours. A failure is only reported, and the connection stays in use.
void setSendTimeoutKeepAlive(TSocket& socket) {
  if (!socket.isOpen()) return;
  const int fd = socket.getSocketFD();
  const int on = 1;
  const int seconds = 60;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    // Copied at once, since building the message below may change errno.
    const int error = errno;
    apache::thrift::GlobalOutput.perror("TSocket::setSendTimeoutKeepAlive() setsockopt() " + socket.getSocketInfo(),
                                        error);
  }
}

namespace {

// The echo must be exactly the text sent. A wrong answer gives false, but a failed call leaves as
// an exception, so callers have to handle both.
template <class Client>
bool CheckPingAnswer(Client& client, const std::wstring& label) {
  std::string pong;
  client.ping(pong, "Ping");
  if (pong == "Ping") return true;
  CLogManager::GetInstance().LogError(kLogToFile, L"%s ping error. (ping=%S, pong=%S\r\n", label, "Ping",
                                      voduzo::EscapeOutsideText(pong));
  return false;
}

}  // namespace

bool PingCheck(rezeze::BackupManagerIf& client, const std::wstring& label) { return CheckPingAnswer(client, label); }
bool PingCheck(rezeze::EndpointManagerIf& client, const std::wstring& label) { return CheckPingAnswer(client, label); }
bool EndpointPingCheck(rezeze::EndpointManagerIf& client) { return PingCheck(client, kEndpointManagerLabel); }

std::unique_ptr<BackupManagerClientEx::CreateParams> BackupManagerConnectionFactory::operator()() const {
  // Read on each call, so a reconnect uses the settings in force at that moment, not those from
  // when the client was created.
  std::shared_ptr<const ConnectionSettings> settings = settings_->Get();
  if (!settings) return nullptr;
  std::shared_ptr<TSSLSocket> socket = settings->socketFactory->createSocket(settings->host, settings->port);
  std::shared_ptr<rezeze::BackupManagerClient> client = settings->OpenBackupManagerClient(socket);
  if (!PingCheck(*client, label_)) return nullptr;
  // Lifted only after the ping has been answered, so a server that completes the handshake but
  // never replies cannot hold this call forever.
  if (!settings->socketTimeout) {
    socket->setSendTimeout(0);
    socket->setRecvTimeout(0);
  }
  auto params = std::make_unique<BackupManagerClientEx::CreateParams>();
  params->client = std::move(client);
  // The same socket the client runs on, handed over so that its owner can change the time-outs of
  // a live connection.
  params->socket = std::move(socket);
  return params;
}

// Failures give an empty handle, not an exception. The port, time-out and attempts come from the
// snapshot read here and stay fixed for the client, whereas its factory goes back to the holder
// for each connection.
CSafeClient<BackupManagerClientEx> CreateBackupManagerSafeClient(std::shared_ptr<const ConnectionSettingsHolder> settings,
                                                                 StopWait stopWait) {
  CLogManager& log = CLogManager::GetInstance();
  std::shared_ptr<const ConnectionSettings> current = settings->Get();
  if (!current) return CSafeClient<BackupManagerClientEx>();
  if (current->port < kLowestAppliancePort || current->port > kHighestAppliancePort) {
    log.LogError(kLogToFile, L"Invalid port configured: %d\r\n", current->port);
    return CSafeClient<BackupManagerClientEx>();
  }
  const std::int32_t timeoutSeconds = current->socketTimeout.value_or(0);
  // Negative counts are raised to 0 before the cast to size_t below, where -1 would become a huge
  // number of attempts.
  const std::int32_t attempts = std::max<std::int32_t>(current->allowedRetries.value_or(0), 0);
  try {
    return CSafeClient<BackupManagerClientEx>(BackupManagerClientEx::Create(
        timeoutSeconds, BackupManagerConnectionFactory(std::move(settings), kBackupManagerLabel),
        std::move(stopWait), static_cast<std::size_t>(attempts)));
  } catch (const apache::thrift::TException& e) {
    log.LogWarning(kLogToFile, L"%s TException: %S.\r\n", kBackupManagerLabel, voduzo::EscapeOutsideText(e.what()));
  } catch (...) {
    log.LogWarning(kLogToFile, L"%s unexpected exception.\r\n", kBackupManagerLabel);
  }
  return CSafeClient<BackupManagerClientEx>();
}
