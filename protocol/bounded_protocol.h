// The binary protocol (strict writing, lenient reading: the library's defaults) with an input guard,
// for every connection to the appliance. It refuses, before any allocation, a list, set or map
// header whose count cannot fit into the rest of the message or exceeds a fixed cap, and a reply
// that does not answer the call last written on it (wrong message type or method name). Both end
// the call with a TProtocolException and close the transport, so the owner must reconnect. One
// object serves one connection and one thread at a time, like any protocol.
#pragma once

#include <thrift/protocol/TProtocolDecorator.h>
#include <thrift/transport/TTransport.h>

#include <cstdint>
#include <memory>
#include <string>

namespace rezeze {

class BoundedProtocol : public apache::thrift::protocol::TProtocolDecorator {
 public:
  // Above the largest punchMany batch the agent sends (2,184,533 ranges).
  static constexpr uint32_t kMaxContainerElements = 3'000'000;

  explicit BoundedProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                           uint32_t maxElements = kMaxContainerElements);

  uint32_t writeMessageBegin_virt(const std::string& name, apache::thrift::protocol::TMessageType type,
                                  int32_t seqid) override;
  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override;
  uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
  uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
  uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                             apache::thrift::protocol::TType& valType, uint32_t& size) override;
  // Skips through this object, so skipped containers are bounded and nesting counts here too.
  uint32_t skip_virt(apache::thrift::protocol::TType type) override;

 private:
  // Container headers are read here, not by the library, whose own size check overflows on
  // large counts.
  uint32_t ReadTypeCode(apache::thrift::protocol::TType& type);
  uint32_t ReadCount(uint32_t& size, uint64_t leastElementSize);
  [[noreturn]] void Drop(const apache::thrift::protocol::TProtocolException& error);

  uint32_t maxElements_;
  std::string pendingCall_;  // name of the call whose reply is due; empty when none is
};

std::shared_ptr<BoundedProtocol> MakeBoundedBinaryProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

}  // namespace rezeze
