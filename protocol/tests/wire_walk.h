// Test helpers: byte strings from hex, a memory protocol, and a walker that turns binary-protocol
// bytes into "id:type" shapes independent of the generated readers.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <string>

namespace wiretest {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// Two upper-case digits per byte with one blank between bytes, the form the golden vectors are
// written in. Empty input gives empty text.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Going through unsigned char keeps bytes from 80 up positive; as a signed char they could index
  // in front of the digit table.
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[c >> 4];
    text += kDigits[c & 0xF];
  }
  return text;
}

// Reverses Hex, but accepts either case and skips every character that is not a hex digit, so
// blanks may stand anywhere. "0B" becomes 0 * 16 + 11 = 11. A single digit left over at the end is
// dropped without an error.
inline std::string Bytes(const std::string& hex) {
  std::string bytes;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    value = value * 16 + v;
    if (++nibbles == 2) {
      bytes += static_cast<char>(value);
      nibbles = value = 0;
    }
  }
  return bytes;
}

// The default buffer owns its memory and write copies into it, so the string passed in may be a
// temporary.
inline std::shared_ptr<TMemoryBuffer> BufferWith(const std::string& bytes) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  return buffer;
}

// Works for any type with a generated write method. The result is the bare struct, without the
// message header that a call would put around it.
template <class Record>
std::string WriteBinary(const Record& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

// The fields of the struct at the protocol's position, as "id:type" joined by blanks; a list adds
// "<elem>", a map "<key,value>". With `values`, strings, bools and integers add "=value", lists of
// strings "[a,b]" and maps of strings "{k=v,...}"; other values are skipped, not interpreted.
inline std::string StructShape(TBinaryProtocol& p, bool values = false) {
  std::string shape, name;
  p.readStructBegin(name);
  for (;;) {
    TType type;
    int16_t id;
    p.readFieldBegin(name, type, id);
    // The stop marker is a lone type byte with no id after it, and it is the only way out of this
    // loop.
    if (type == apache::thrift::protocol::T_STOP) break;
    if (!shape.empty()) shape += ' ';
    shape += std::to_string(id) + ":" + std::to_string(type);
    if (type == apache::thrift::protocol::T_LIST) {
      TType elem;
      uint32_t count;
      p.readListBegin(elem, count);
      // The element count is left out of the shape, so an empty and a filled list of the same type
      // look alike unless values are asked for.
      shape += "<" + std::to_string(elem) + ">";
      if (values && elem == apache::thrift::protocol::T_STRING) {
        shape += "[";
        for (uint32_t i = 0; i < count; ++i) {
          std::string text;
          p.readString(text);
          shape += (i ? "," : "") + text;
        }
        shape += "]";
      } else {
        // Elements that are not shown still have to be consumed; otherwise the next field header
        // would be read from the middle of the list. For struct elements, skip walks nested fields
        // to their stop byte.
        for (uint32_t i = 0; i < count; ++i) p.skip(elem);
      }
      p.readListEnd();
    } else if (type == apache::thrift::protocol::T_MAP) {
      TType key, value;
      uint32_t count;
      p.readMapBegin(key, value, count);
      shape += "<" + std::to_string(key) + "," + std::to_string(value) + ">";
      // Both sides have to be strings. For any other map the entries are consumed but only the two
      // types are shown.
      bool texts = values && key == apache::thrift::protocol::T_STRING && value == key;
      if (texts) shape += "{";
      for (uint32_t i = 0; i < count; ++i) {
        if (texts) {
          std::string k, v;
          p.readString(k);
          p.readString(v);
          shape += (i ? "," : "") + k + "=" + v;
        } else {
          p.skip(key);
          p.skip(value);
        }
      }
      if (texts) shape += "}";
      p.readMapEnd();
    } else if (values && type == apache::thrift::protocol::T_STRING) {
      std::string text;
      p.readString(text);
      shape += "=" + text;
    } else if (values && type == apache::thrift::protocol::T_BOOL) {
      bool flag;
      p.readBool(flag);
      shape += flag ? "=1" : "=0";
    } else if (values && type == apache::thrift::protocol::T_I32) {
      int32_t number;
      p.readI32(number);
      shape += "=" + std::to_string(number);
    } else {
      p.skip(type);
    }
    p.readFieldEnd();
  }
  p.readStructEnd();
  return shape;
}

// Walks one struct from the start of the bytes; whatever follows its stop byte is not looked at.
// For 0B 00 01 00 00 00 02 61 62 00 the result is "1:11", or "1:11=ab" with values.
inline std::string StructShape(const std::string& bytes, bool values = false) {
  TBinaryProtocol p(BufferWith(bytes));
  return StructShape(p, values);
}

}  // namespace wiretest
