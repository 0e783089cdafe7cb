#include "primitives/cbor_error.h"

namespace rerid::db {

std::string CborError::kind_text() const {
  switch (kind) {
    case CborErrorKind::eof_value: return "EOF while parsing a value";
    case CborErrorKind::eof_array: return "EOF while parsing an array";
    case CborErrorKind::eof_map: return "EOF while parsing a map";
    case CborErrorKind::length_out_of_range: return "length out of range";
    case CborErrorKind::invalid_utf8: return "invalid UTF-8";
    case CborErrorKind::unassigned_type: return "unassigned type";
    case CborErrorKind::unexpected_code: return "unexpected code";
    case CborErrorKind::trailing_data: return "trailing data";
    case CborErrorKind::array_too_short: return "array too short";
    case CborErrorKind::recursion_limit_exceeded: return "recursion limit exceeded";
    case CborErrorKind::message: return message;
  }
  return message;
}

std::string CborError::text() const {
  std::string t = kind_text();
  if (offset != 0) t += " at offset " + std::to_string(offset);
  return t;
}

}  // namespace rerid::db
