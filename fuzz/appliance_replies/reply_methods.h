// The appliance methods whose replies the agent (BackupManager, BackupAgent) and the management
// service (EndpointManager) read: per method its service and name, the call that writes it and reads
// its reply through the generated client, and the writer of a sample reply for the seeds. A constant
// table; each entry's functions use only what they are given, so any thread may run them.
#pragma once

#include <thrift/protocol/TProtocol.h>

#include <memory>
#include <string>
#include <vector>

namespace fuzz {

using ReplyProtocol = std::shared_ptr<apache::thrift::protocol::TProtocol>;

struct ReplyMethod {
  const char* service;
  const char* name;
  // Writes the call (empty arguments) and reads its reply on `protocol`. Gives the value read as its
  // result record in the binary protocol's bytes (empty for a method with no value); checks on the
  // way that those bytes read back through a bounded protocol write again to the same bytes.
  std::string (*call)(const ReplyProtocol& protocol);
  // Writes, as the appliance's side does, a reply to this method carrying a sample value.
  void (*reply)(apache::thrift::protocol::TProtocol& protocol);
};

// Every method of the three services, in a fixed order.
const std::vector<ReplyMethod>& ReplyMethods();

}  // namespace fuzz
