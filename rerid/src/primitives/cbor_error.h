// Errors of the chunk store's CBOR codec: decoding errors with a kind and a byte offset,
// and the encoder's error. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "primitives/result.h"

namespace rerid::db {

// The structural kinds with their texts, then `message`: an error about a value's meaning, whose
// text is its own.
#define RERID_CBOR_ERROR_KINDS(X)               \
  X(eof_value, "EOF while parsing a value")     \
  X(eof_array, "EOF while parsing an array")    \
  X(eof_map, "EOF while parsing a map")         \
  X(length_out_of_range, "length out of range") \
  X(invalid_utf8, "invalid UTF-8")              \
  X(unassigned_type, "unassigned type")         \
  X(unexpected_code, "unexpected code")         \
  X(trailing_data, "trailing data")             \
  X(array_too_short, "array too short")         \
  X(recursion_limit_exceeded, "recursion limit exceeded")

enum class CborErrorKind : uint8_t {
#define RERID_CBOR_ERROR_KIND_(kind, text) kind,
  RERID_CBOR_ERROR_KINDS(RERID_CBOR_ERROR_KIND_)
#undef RERID_CBOR_ERROR_KIND_
  message,
};

// A decoding error. Structural errors carry the read position at which they were found;
// errors about meaning (kind `message`) carry offset 0.
struct CborError {
  CborErrorKind kind = CborErrorKind::message;
  uint64_t offset = 0;
  std::string message;  // only for kind `message`

  static CborError at(CborErrorKind kind, uint64_t offset) { return {kind, offset, {}}; }
  static CborError custom(std::string text) { return {CborErrorKind::message, 0, std::move(text)}; }

  // The kind's text alone when the offset is 0, else "<text> at offset <n>".
  std::string text() const;
  // The kind's text without the offset.
  std::string kind_text() const;

  bool operator==(const CborError&) const = default;
};

// An encoder error: a message, or an I/O error of the output. Encoding into a byte vector
// never fails, so the store's writers always succeed; callers still map the error.
struct CborEncodeError {
  enum class Kind : uint8_t { message, io };
  Kind kind = Kind::message;
  std::string message;  // the message, or the I/O error's text
  int os_code = 0;      // for kind io

  std::string text() const { return message; }
  bool operator==(const CborEncodeError&) const = default;
};

using CborStatus = Result<void, CborError>;
using EncodeStatus = Result<void, CborEncodeError>;

class CborEncoder;
class CborDecoder;

}  // namespace rerid::db
