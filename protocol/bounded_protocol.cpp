#include "bounded_protocol.h"

#include <algorithm>
#include <atomic>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

namespace rezeze {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;

namespace {

// Fewest bytes one element can take on the binary wire. Elements are read as the declared type
// whatever the header says, and every type takes at least one byte, hence the floor of 1.
uint64_t LeastWireSize(TType type) {
  switch (type) {
    case apache::thrift::protocol::T_I16: return 2;
    case apache::thrift::protocol::T_I32: return 4;
    case apache::thrift::protocol::T_I64:
    case apache::thrift::protocol::T_DOUBLE: return 8;
    case apache::thrift::protocol::T_STRING: return 4;
    case apache::thrift::protocol::T_MAP: return 6;
    case apache::thrift::protocol::T_SET:
    case apache::thrift::protocol::T_LIST: return 5;
    default: return 1;  // bool, byte, struct (its stop byte), and codes no value can have
  }
}

bool IsWireTypeCode(int8_t code) {
  switch (code) {
    case apache::thrift::protocol::T_STOP:
    case apache::thrift::protocol::T_BOOL:
    case apache::thrift::protocol::T_BYTE:
    case apache::thrift::protocol::T_DOUBLE:
    case apache::thrift::protocol::T_I16:
    case apache::thrift::protocol::T_I32:
    case apache::thrift::protocol::T_I64:
    case apache::thrift::protocol::T_STRING:
    case apache::thrift::protocol::T_STRUCT:
    case apache::thrift::protocol::T_MAP:
    case apache::thrift::protocol::T_SET:
    case apache::thrift::protocol::T_LIST: return true;
    default: return false;
  }
}

const char* MessageTypeName(TMessageType type) {
  switch (type) {
    case apache::thrift::protocol::T_CALL: return "call";
    case apache::thrift::protocol::T_REPLY: return "reply";
    case apache::thrift::protocol::T_EXCEPTION: return "exception";
    case apache::thrift::protocol::T_ONEWAY: return "oneway";
  }
  return "unknown";
}

}  // namespace

BoundedProtocol::BoundedProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport,
                                 uint32_t maxElements, uint32_t maxBinaryBytes)
    : TProtocolDecorator(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(std::move(transport))),
      maxElements_(maxElements),
      maxBinaryBytes_(maxBinaryBytes) {}

uint32_t BoundedProtocol::writeMessageBegin_virt(const std::string& name, TMessageType type, int32_t seqid) {
  pendingCall_ = type == apache::thrift::protocol::T_CALL ? name : std::string();
  return TProtocolDecorator::writeMessageBegin_virt(name, type, seqid);
}

uint32_t BoundedProtocol::readMessageBegin_virt(std::string& name, TMessageType& type, int32_t& seqid) {
  uint32_t bytes = ReadMessageHeader(name, type, seqid);
  if (pendingCall_.empty()) return bytes;
  std::string expected;
  expected.swap(pendingCall_);
  // An exception message answers any call; the generated reader takes it as such.
  if (type == apache::thrift::protocol::T_EXCEPTION) return bytes;
  if (type != apache::thrift::protocol::T_REPLY || name != expected)
    Drop(TProtocolException(TProtocolException::INVALID_DATA,
                            "reply '" + name + "' (" + MessageTypeName(type) + ") does not answer '" +
                                expected + "'"));
  return bytes;
}

uint32_t BoundedProtocol::readFieldBegin_virt(std::string& name, TType& fieldType, int16_t& fieldId) {
  name.clear();
  uint32_t bytes = ReadTypeCode(fieldType, "field");
  if (fieldType == apache::thrift::protocol::T_STOP) {
    fieldId = 0;
    return bytes;
  }
  return bytes + TProtocolDecorator::readI16_virt(fieldId);
}

uint32_t BoundedProtocol::readListBegin_virt(TType& elemType, uint32_t& size) {
  uint32_t bytes = ReadTypeCode(elemType, "container");
  return bytes + ReadCount(size, LeastWireSize(elemType));
}

uint32_t BoundedProtocol::readSetBegin_virt(TType& elemType, uint32_t& size) {
  uint32_t bytes = ReadTypeCode(elemType, "container");
  return bytes + ReadCount(size, LeastWireSize(elemType));
}

uint32_t BoundedProtocol::readMapBegin_virt(TType& keyType, TType& valType, uint32_t& size) {
  uint32_t bytes = ReadTypeCode(keyType, "container");
  bytes += ReadTypeCode(valType, "container");
  return bytes + ReadCount(size, LeastWireSize(keyType) + LeastWireSize(valType));
}

uint32_t BoundedProtocol::readString_virt(std::string& str) { return ReadText(str, kMaxStringBytes); }

namespace {
std::atomic<uint32_t> allowedBinaryBytes{BoundedProtocol::kMaxBinaryBytes};
}  // namespace

void BoundedProtocol::AllowBinaryBytes(uint32_t bytes) {
  constexpr uint32_t kFraming = kMaxBinaryBytes - 65'536;
  const uint32_t wanted = bytes > UINT32_MAX - kFraming ? UINT32_MAX : bytes + kFraming;
  uint32_t now = allowedBinaryBytes.load();
  while (wanted > now && !allowedBinaryBytes.compare_exchange_weak(now, wanted)) {
  }
}

uint32_t BoundedProtocol::MaxBinaryBytes() { return allowedBinaryBytes.load(); }

uint32_t BoundedProtocol::readBinary_virt(std::string& str) {
  const uint32_t cap = maxBinaryBytes_ > 0 ? maxBinaryBytes_ : MaxBinaryBytes();
  return ReadText(str, skipping_ > 0 ? std::max(kMaxStringBytes, cap) : cap);
}

uint32_t BoundedProtocol::skip_virt(TType type) {
  struct Skipping {
    int& depth;
    explicit Skipping(int& d) : depth(++d) {}
    ~Skipping() { --depth; }
  } skipping(skipping_);
  return apache::thrift::protocol::skip(*this, type);
}

// The library's header reader, with the name read through the bounded text reader.
uint32_t BoundedProtocol::ReadMessageHeader(std::string& name, TMessageType& type, int32_t& seqid) {
  using Binary = apache::thrift::protocol::TBinaryProtocol;
  int32_t first = 0;
  uint32_t bytes = TProtocolDecorator::readI32_virt(first);
  if (first < 0) {
    if ((first & Binary::VERSION_MASK) != Binary::VERSION_1)
      throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
    type = MessageType(first & 0xff);
    bytes += ReadText(name, kMaxStringBytes);
  } else {
    // A header without version: the first word is the name's length, the type byte follows the name.
    bytes += ReadBody(name, first, kMaxStringBytes);
    int8_t code = 0;
    bytes += TProtocolDecorator::readByte_virt(code);
    type = MessageType(code);
  }
  return bytes + TProtocolDecorator::readI32_virt(seqid);
}

TMessageType BoundedProtocol::MessageType(int32_t code) {
  // Only the four kinds a message has; any other code (the enumeration cannot even hold most) means
  // the message is damaged.
  if (code < apache::thrift::protocol::T_CALL || code > apache::thrift::protocol::T_ONEWAY)
    Drop(TProtocolException(TProtocolException::INVALID_DATA, "invalid message type code " + std::to_string(code)));
  return static_cast<TMessageType>(code);
}

uint32_t BoundedProtocol::ReadTypeCode(TType& type, const char* what) {
  int8_t code = 0;
  uint32_t bytes = TProtocolDecorator::readByte_virt(code);
  // Only the codes the binary protocol writes; any other byte (the library's own reader converts
  // it regardless, most of them to no TType at all) means the message is damaged.
  if (!IsWireTypeCode(code))
    Drop(TProtocolException(TProtocolException::INVALID_DATA,
                            std::string("invalid ") + what + " type code " + std::to_string(code)));
  type = static_cast<TType>(code);
  return bytes;
}

uint32_t BoundedProtocol::ReadCount(uint32_t& size, uint64_t leastElementSize) {
  int32_t count = 0;
  uint32_t bytes = TProtocolDecorator::readI32_virt(count);
  if (count < 0) Drop(TProtocolException(TProtocolException::NEGATIVE_SIZE));
  if (static_cast<uint32_t>(count) > maxElements_) Drop(TProtocolException(TProtocolException::SIZE_LIMIT));
  RequireRemaining(static_cast<uint64_t>(count) * leastElementSize);
  size = static_cast<uint32_t>(count);
  return bytes;
}

uint32_t BoundedProtocol::ReadText(std::string& str, uint32_t maxBytes) {
  int32_t size = 0;
  uint32_t bytes = TProtocolDecorator::readI32_virt(size);
  return bytes + ReadBody(str, size, maxBytes);
}

// The body goes through readAll, never the library's borrow and consume: consume counts against the
// transport's message budget, which the buffered transport never resets, so a long connection would
// fail once 100 MiB of short strings had passed it.
uint32_t BoundedProtocol::ReadBody(std::string& str, int32_t size, uint32_t maxBytes) {
  if (size < 0) Drop(TProtocolException(TProtocolException::NEGATIVE_SIZE));
  if (static_cast<uint32_t>(size) > maxBytes) Drop(TProtocolException(TProtocolException::SIZE_LIMIT));
  RequireRemaining(static_cast<uint64_t>(size));
  str.resize(static_cast<size_t>(size));
  if (size > 0) getTransport()->readAll(reinterpret_cast<uint8_t*>(str.data()), static_cast<uint32_t>(size));
  return static_cast<uint32_t>(size);
}

void BoundedProtocol::RequireRemaining(uint64_t bytes) {
  try {
    // Throws when the rest of the message budget cannot hold that many bytes.
    getTransport()->checkReadBytesAvailable(static_cast<long>(bytes));
  } catch (const apache::thrift::transport::TTransportException&) {
    Drop(TProtocolException(TProtocolException::SIZE_LIMIT));
  }
}

void BoundedProtocol::Drop(const TProtocolException& error) {
  pendingCall_.clear();
  try {
    getTransport()->close();
  } catch (...) {
    // The error below is what the caller needs to see.
  }
  throw error;
}

std::shared_ptr<BoundedProtocol> MakeBoundedBinaryProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> transport) {
  return std::make_shared<BoundedProtocol>(std::move(transport));
}

}  // namespace rezeze
