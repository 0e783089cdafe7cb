// The TLS connections to the appliance: the socket factory with its trusted certificates, cipher
// list and host check, one connection's socket/transport/protocol stack with its time-outs and TCP
// keep-alive, the control-service connection factory with its ping proof, the guarded client, and
// the checked client of the management service (EndpointManager).
// ConnectionSettings values are immutable once shared; a ConnectionSettingsHolder may be read and
// replaced from any thread.
#pragma once

#include <thrift/transport/TSSLSocket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BackupAgent.h"
#include "BackupManager.h"
#include "EndpointManager.h"
#include "backup_manager_client_ex.h"
#include "safe_client.h"

// Sends the transport library's diagnostics to the process's log as warnings, escaped as outside
// text, instead of standard error: a console command's standard error carries only its own line.
void LogTransportDiagnostics();

struct ConnectionSettings {
  // Read and write buffer of every connection's buffered transport.
  static constexpr int kTransportBufferBytes = 131072;

  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> socketFactory;
  std::string host;
  std::int32_t port = 0;
  bool selfSigned = false;
  std::optional<std::int32_t> allowedRetries;
  std::optional<std::int32_t> socketTimeout;  // seconds
  // Bounds for a peer that accepts TCP and then stays silent: connecting always, and without a
  // configured socket time-out the TLS handshake (and, for the control service, the ping proof).
  int connectTimeoutMs = 30'000;
  int handshakeTimeoutMs = 60'000;
  // The management service's connection without a configured socket time-out: its send and receive
  // time-out for the whole connection, so a silent appliance cannot hold the poller for ever.
  int endpointIoTimeoutMs = 300'000;

  std::string GetHost() const { return host; }
  // 0 empties the time-out.
  void SetSocketTimeout(std::int32_t seconds);

  std::shared_ptr<rezeze::BackupAgentIf> CreateBackupAgentClient() const;
  std::shared_ptr<rezeze::BackupAgentClient> OpenBackupAgentClient(
      std::shared_ptr<apache::thrift::transport::TSSLSocket> socket) const;
  std::shared_ptr<rezeze::BackupManagerClient> OpenBackupManagerClient(
      std::shared_ptr<apache::thrift::transport::TSSLSocket> socket) const;

  // A new checked connection to the management service: the port must be kEndpointManagerPort
  // (else an ERROR line and no network), then TLS, the time-outs and keep-alive, and the ping proof.
  // Empty on any failure, with its line; never throws.
  std::shared_ptr<rezeze::EndpointManagerClient> CreateEndpointManagerClient() const;
  // Opens the socket (the settings' time-outs, TCP keep-alive) and makes the client over the
  // buffered transport and the bounded protocol; the transport's exceptions pass through.
  std::shared_ptr<rezeze::EndpointManagerClient> OpenEndpointManagerClient(
      std::shared_ptr<apache::thrift::transport::TSSLSocket> socket) const;

 private:
  std::shared_ptr<apache::thrift::protocol::TProtocol> OpenProtocol(
      const std::shared_ptr<apache::thrift::transport::TSSLSocket>& socket, int ioTimeoutMs) const;
};

// The settings a connection factory reads at each call. Replacing them leaves a copy in use intact.
class ConnectionSettingsHolder {
 public:
  std::shared_ptr<const ConnectionSettings> Get() const;
  void Set(std::optional<ConnectionSettings> settings);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const ConnectionSettings> settings_;
};

// Never throws; none when the socket factory cannot be built.
std::optional<ConnectionSettings> MakeConnectionSettings(const std::string& host, std::int32_t port,
                                                         bool selfSigned);
// Throws the library's exception when a certificate file is refused.
std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> MakeSslSocketFactory(bool selfSigned,
                                                                                   const std::string& host);
bool LoadTrustedCertificates(apache::thrift::transport::TSSLSocketFactory& factory, bool selfSigned);
bool CheckCertificateDirectory(const std::string& folder, bool selfSigned);
bool LoadTrustedCertificatesFromDirectory(const std::string& folder,
                                          apache::thrift::transport::TSSLSocketFactory& factory, bool selfSigned);

// Certificate-name check after the handshake. Outside self-signed mode a name admits the expected
// host when it equals it, or is a suffix of it starting at a label ("example.test" and
// "*.example.test" admit "a.example.test"); a wildcard must be a whole label followed by at least
// one more ("*" and "x*" admit nothing). An address host is admitted only by an identical address
// entry or name.
class CheckHostAccessManager : public apache::thrift::transport::AccessManager {
 public:
  explicit CheckHostAccessManager(std::string expectedHost) : expectedHost_(std::move(expectedHost)) {}
  Decision verify(const sockaddr_storage& address) noexcept override;
  Decision verify(const std::string& host, const char* name, int size) noexcept override;
  Decision verify(const sockaddr_storage& address, const char* data, int size) noexcept override;

 private:
  std::string expectedHost_;
};

// TCP keep-alive on an open socket: on, 60 s idle, 60 s between probes. Failures go to the
// library's diagnostic output.
void setSendTimeoutKeepAlive(apache::thrift::transport::TSocket& socket);

// ping("Ping") must be answered "Ping"; otherwise an ERROR line names both texts and the check fails.
// The call's exceptions pass through.
bool PingCheck(rezeze::BackupManagerIf& client, const std::wstring& label);
bool PingCheck(rezeze::EndpointManagerIf& client, const std::wstring& label);

inline constexpr std::int32_t kEndpointManagerPort = 9079;
inline constexpr wchar_t kEndpointManagerLabel[] = L"Endpoint Manager";

// PingCheck under the management service's label.
bool EndpointPingCheck(rezeze::EndpointManagerIf& client);

class BackupManagerConnectionFactory {
 public:
  BackupManagerConnectionFactory(std::shared_ptr<const ConnectionSettingsHolder> settings, std::wstring label)
      : settings_(std::move(settings)), label_(std::move(label)) {}
  std::unique_ptr<BackupManagerClientEx::CreateParams> operator()() const;

 private:
  std::shared_ptr<const ConnectionSettingsHolder> settings_;
  std::wstring label_;
};

inline constexpr wchar_t kBackupManagerLabel[] = L"Zuvuzi Zevarud";

// The ports the control service may be configured on, both ends included.
inline constexpr std::int32_t kLowestAppliancePort = 9090;
inline constexpr std::int32_t kHighestAppliancePort = 10000;

CSafeClient<BackupManagerClientEx> CreateBackupManagerSafeClient(
    std::shared_ptr<const ConnectionSettingsHolder> settings, StopWait stopWait);
