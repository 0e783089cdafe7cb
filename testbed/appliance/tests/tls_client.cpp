/*
 * Builds a client in layers: a TLS socket that trusts the given CA file, a buffer, the bounded
 * protocol and a generated client on top. OpenManager and OpenAgent share OpenTls and differ only
 * in the client type. The transport is opened before the client exists, so a refused connection
 * throws from OpenTls.
 */
#include "tls_client.h"

#include <thrift/transport/TBufferTransports.h>

#include "bounded_protocol.h"

namespace testbed {

TlsConnection OpenTls(const std::string& caFile, int port, int timeoutMs) {
  TlsConnection c;
  c.factory = std::make_shared<apache::thrift::transport::TSSLSocketFactory>();
  c.factory->loadTrustedCertificates(caFile.c_str());
  c.factory->authenticate(true);
  c.socket = c.factory->createSocket("localhost", port);
  c.socket->setRecvTimeout(timeoutMs);
  c.socket->setSendTimeout(timeoutMs);
  c.transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(c.socket, 131072, 131072);
  c.protocol = rezeze::MakeBoundedBinaryProtocol(c.transport);
  c.transport->open();
  return c;
}

ManagerConnection OpenManager(const std::string& caFile, int port, int timeoutMs) {
  ManagerConnection c;
  // Fills only the base part; the client made next uses the protocol kept there.
  static_cast<TlsConnection&>(c) = OpenTls(caFile, port, timeoutMs);
  c.client = std::make_unique<rezeze::BackupManagerClient>(c.protocol);
  return c;
}

AgentConnection OpenAgent(const std::string& caFile, int port, int timeoutMs) {
  AgentConnection c;
  static_cast<TlsConnection&>(c) = OpenTls(caFile, port, timeoutMs);
  c.client = std::make_unique<rezeze::BackupAgentClient>(c.protocol);
  return c;
}

}  // namespace testbed
