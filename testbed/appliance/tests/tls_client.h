// Test clients of the appliance stand-in: the generated clients over TLS (trusting the test CA,
// checking the name "localhost") and the bounded binary protocol, as the agent's stack is built.
#pragma once

#include <thrift/transport/TSSLSocket.h>

#include <memory>
#include <string>

#include "BackupAgent.h"
#include "BackupManager.h"

namespace testbed {

struct TlsConnection {
  std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
};

// Opens a connection to localhost:port; receive and send time-outs in milliseconds.
TlsConnection OpenTls(const std::string& caFile, int port, int timeoutMs = 20000);

struct ManagerConnection : TlsConnection {
  std::unique_ptr<rezeze::BackupManagerClient> client;
};
struct AgentConnection : TlsConnection {
  std::unique_ptr<rezeze::BackupAgentClient> client;
};

ManagerConnection OpenManager(const std::string& caFile, int port, int timeoutMs = 20000);
AgentConnection OpenAgent(const std::string& caFile, int port, int timeoutMs = 20000);

}  // namespace testbed
