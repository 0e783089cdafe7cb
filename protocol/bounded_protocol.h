// The binary protocol (strict writing, lenient reading: the library's defaults) with an input guard,
// for every connection to the appliance, on the agent's side and the stand-in's alike, and for every
// record read back from a file. It refuses, before any allocation, a list, set or map header whose
// count, or a string or binary (a method name included) whose length, cannot fit into the rest of
// the message or exceeds a fixed cap; a field or element type code the binary protocol never writes,
// or a message type that is none of call, reply, exception and one-way;
// and a reply that does not answer the call last written on it (wrong message type or method name).
// Each ends the call with a TProtocolException (SIZE_LIMIT for the sizes) and closes the transport,
// so the owner must reconnect. One object serves one connection and one thread at a time, like any
// protocol.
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
  // The longest binary value: `Data.data`, one transfer block of 65,536 bytes, also in compressed form,
  // which for an incompressible block grows by at most 288 bytes under zstd and 33 under zlib.
  static constexpr uint32_t kMaxBinaryBytes = 65'536 + 1'024;
  // The longest text: a value of the agent's configuration in sendAgentConfiguration, taken from a
  // settings file that is read up to 8 MiB. Ids, names, messages and the parameters document are far
  // shorter. Method names and skipped values (a skipped string may be text or binary) share this cap.
  static constexpr uint32_t kMaxStringBytes = 8 * 1024 * 1024;

  // A download asks for `GET_CHUNK_SIZE` bytes per call, which the settings may set above one block:
  // raises the binary cap of every connection of this process to `bytes` plus the framing allowance,
  // never lowers it. The message budget still bounds each value. Safe from any thread.
  static void AllowBinaryBytes(uint32_t bytes);
  static uint32_t MaxBinaryBytes();

  // `maxBinaryBytes` above 0 bounds this object's binary values instead of the process cap (a peer
  // that takes whole result archives).
  explicit BoundedProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                           uint32_t maxElements = kMaxContainerElements, uint32_t maxBinaryBytes = 0);

  uint32_t writeMessageBegin_virt(const std::string& name, apache::thrift::protocol::TMessageType type,
                                  int32_t seqid) override;
  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override;
  uint32_t readFieldBegin_virt(std::string& name, apache::thrift::protocol::TType& fieldType,
                               int16_t& fieldId) override;
  uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
  uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
  uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                             apache::thrift::protocol::TType& valType, uint32_t& size) override;
  uint32_t readString_virt(std::string& str) override;
  uint32_t readBinary_virt(std::string& str) override;
  // Skips through this object, so skipped containers and strings are bounded and nesting counts here too.
  uint32_t skip_virt(apache::thrift::protocol::TType type) override;

 private:
  // Container headers, string lengths and message headers are read here, not by the library, which
  // allocates a string of whatever length is announced and whose container size check overflows on
  // large counts.
  uint32_t ReadMessageHeader(std::string& name, apache::thrift::protocol::TMessageType& type, int32_t& seqid);
  apache::thrift::protocol::TMessageType MessageType(int32_t code);
  uint32_t ReadTypeCode(apache::thrift::protocol::TType& type, const char* what);
  uint32_t ReadCount(uint32_t& size, uint64_t leastElementSize);
  uint32_t ReadText(std::string& str, uint32_t maxBytes);
  uint32_t ReadBody(std::string& str, int32_t size, uint32_t maxBytes);
  void RequireRemaining(uint64_t bytes);
  [[noreturn]] void Drop(const apache::thrift::protocol::TProtocolException& error);

  uint32_t maxElements_;
  uint32_t maxBinaryBytes_;  // 0: the process cap
  int skipping_ = 0;         // skips under way; a skipped string may be text, so it gets the text cap
  std::string pendingCall_;  // name of the call whose reply is due; empty when none is
};

std::shared_ptr<BoundedProtocol> MakeBoundedBinaryProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport);

}  // namespace rezeze
