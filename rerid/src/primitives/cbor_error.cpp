/*
 * Builds a CborError's text through a switch generated from the kind list, so a new structural
 * kind gets its text without an edit here.
 */
#include "primitives/cbor_error.h"

namespace rerid::db {

std::string CborError::kind_text() const {
  switch (kind) {
#define RERID_CBOR_ERROR_TEXT_(name, text) \
  case CborErrorKind::name: return text;
    RERID_CBOR_ERROR_KINDS(RERID_CBOR_ERROR_TEXT_)
#undef RERID_CBOR_ERROR_TEXT_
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
