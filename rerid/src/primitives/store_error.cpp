#include "primitives/store_error.h"

#include "primitives/debug_text.h"

namespace rerid::util {

std::string CborFailure::debug() const {
  if (is_decode_) {
    return "CborError { kind: " + quote_text(decode_.kind_text()) + ", offset: " + std::to_string(decode_.offset) + " }";
  }
  return "CborEncodeError { message: " + quote_text(encode_.message) + " }";
}

std::string JsonError::debug() const { return "JsonError { message: " + quote_text(message_) + " }"; }

std::string JoinError::display() const {
  return (cancelled_ ? "task was cancelled: " : "task failed: ") + message_;
}

std::string JoinError::debug() const {
  return std::string("JoinError { cancelled: ") + (cancelled_ ? "true" : "false") + ", message: " + quote_text(message_) + " }";
}

std::string MessageError::debug() const { return quote_text(message_); }

StoreError::StoreError(const ErrorEnumInfo& info, uint8_t variant, ErrorFields f)
    : info_(&info), variant_(variant), f_(std::move(f)) {
  if (variant_info().has(ErrorField::backtrace)) f_.backtrace = Backtrace::capture_if_enabled();
}

const StoreError* StoreError::nested_source() const {
  if (f_.source.kind != CauseKind::nested) return nullptr;
  return static_cast<const StoreError*>(f_.source.value.get());
}

const IoError* StoreError::io_source() const {
  if (f_.source.kind != CauseKind::io) return nullptr;
  return static_cast<const IoError*>(f_.source.value.get());
}

const Backtrace* StoreError::backtrace() const {
  const StoreError* e = this;
  while (e != nullptr) {
    if (e->variant_info().has(ErrorField::backtrace)) return e->f_.backtrace.get();
    e = e->nested_source();
  }
  return nullptr;
}

std::string StoreError::variant_name() const {
  return std::string(info_->name) + " :: " + variant_info().name;
}

std::string StoreError::path_suffix() const {
  return f_.path ? " (path=" + display_path(*f_.path) + ")" : std::string();
}

std::string StoreError::bracketed_path() const {
  return f_.path ? "(" + display_path(*f_.path) + ")" : std::string();
}

std::string StoreError::debug() const {
  const ErrorVariantInfo& v = variant_info();
  std::string out = v.name;
  if (v.count == 0) return out;
  out += " { ";
  for (uint8_t i = 0; i < v.count; ++i) {
    if (i) out += ", ";
    switch (v.fields[i]) {
      case ErrorField::operation: out += "operation: " + quote_text(f_.operation); break;
      case ErrorField::reason: out += "reason: " + quote_text(f_.reason); break;
      case ErrorField::path: out += "path: " + (f_.path ? "Some(" + quote_path(*f_.path) + ")" : std::string("None")); break;
      case ErrorField::backtrace:
        out += "backtrace: " + (f_.backtrace ? "Some(" + f_.backtrace->debug() + ")" : std::string("None"));
        break;
      case ErrorField::source: out += "source: " + (f_.source.value ? f_.source.value->debug() : std::string("None")); break;
      case ErrorField::offset: out += "offset: " + std::to_string(f_.offset); break;
      case ErrorField::len: out += "len: " + std::to_string(f_.len); break;
      case ErrorField::read_offset: out += "read_offset: " + std::to_string(f_.read_offset); break;
      case ErrorField::is_sequential: out += std::string("is_sequential: ") + (f_.is_sequential ? "true" : "false"); break;
      case ErrorField::version: out += "version: " + std::to_string(f_.version); break;
      case ErrorField::n: out += "n: " + std::to_string(f_.n); break;
      case ErrorField::invalid_type: out += "invalid_type: " + quote_text(f_.invalid_type); break;
      case ErrorField::contents_hash: out += "contents_hash: " + quote_text(f_.contents_hash); break;
      case ErrorField::expected_hash: out += "expected_hash: " + quote_text(f_.expected_hash); break;
      case ErrorField::algorithm: out += "algorithm: " + quote_text(f_.algorithm); break;
    }
  }
  return out + " }";
}

}  // namespace rerid::util
