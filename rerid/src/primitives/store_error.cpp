/*
 * Builds store errors, walks their cause chains and turns them into text. display() fills the
 * braces of the variant's table text through field_display, while debug() lists the declared
 * fields in order through field_debug. Both reach a value through overloads picked by the field's
 * type, so a field of a new type needs a debug_value and a display_value. A cause renders itself,
 * which makes the text recurse down the chain.
 */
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
  // Captured here because factories take no backtrace argument; it stays null when capture is off.
  if (variant_info().has(ErrorField::backtrace)) f_.backtrace = Backtrace::capture_if_enabled();
}

const StoreError* StoreError::nested_source() const {
  if (f_.source.kind != CauseKind::nested) return nullptr;
  // The cast is unchecked and trusts the kind tag: Cause::nested accepts only StoreError types,
  // but Cause::of takes any pair, so its caller must match kind and value.
  return static_cast<const StoreError*>(f_.source.value.get());
}

const IoError* StoreError::io_source() const {
  if (f_.source.kind != CauseKind::io) return nullptr;
  return static_cast<const IoError*>(f_.source.value.get());
}

const Backtrace* StoreError::backtrace() const {
  const StoreError* e = this;
  while (e != nullptr) {
    // The first variant that declares a backtrace ends the walk, even when its pointer is null;
    // deeper errors are then not consulted.
    if (e->variant_info().has(ErrorField::backtrace)) return e->f_.backtrace.get();
    e = e->nested_source();
  }
  return nullptr;
}

std::string StoreError::variant_name() const {
  return std::string(info_->name) + " :: " + variant_info().name;
}

namespace {

// Each field's value in the debug form.
std::string debug_value(const std::string& v) { return quote_text(v); }
std::string debug_value(const std::optional<std::filesystem::path>& v) {
  return v ? "Some(" + quote_path(*v) + ")" : std::string("None");
}
std::string debug_value(const std::unique_ptr<Backtrace>& v) {
  return v ? "Some(" + v->debug() + ")" : std::string("None");
}
std::string debug_value(const Cause& v) { return v.value ? v.value->debug() : std::string("None"); }
std::string debug_value(uint64_t v) { return std::to_string(v); }
std::string debug_value(int32_t v) { return std::to_string(v); }
std::string debug_value(bool v) { return v ? "true" : "false"; }

// Each field's value in display texts.
std::string display_value(const std::string& v) { return v; }
std::string display_value(const std::optional<std::filesystem::path>& v) {
  return v ? display_path(*v) : std::string();
}
std::string display_value(const std::unique_ptr<Backtrace>&) { return {}; }
std::string display_value(const Cause& v) { return v.value ? v.value->display() : std::string(); }
std::string display_value(uint64_t v) { return std::to_string(v); }
std::string display_value(int32_t v) { return std::to_string(v); }
std::string display_value(bool v) { return v ? "true" : "false"; }

std::string field_debug(ErrorField field, const ErrorFields& f) {
  switch (field) {
#define RERID_ERROR_FIELD_DEBUG_(name, type) \
  case ErrorField::name: return #name ": " + debug_value(f.name);
    RERID_ERROR_FIELDS(RERID_ERROR_FIELD_DEBUG_)
#undef RERID_ERROR_FIELD_DEBUG_
  }
  return {};
}

// The display value of the field a display text names (checked when the table was built).
std::string field_display(std::string_view name, const ErrorFields& f) {
  // These two names are not fields but forms of path that bring their own punctuation, so an unset
  // path leaves no empty brackets behind.
  if (name == "path_suffix") return f.path ? " (path=" + display_path(*f.path) + ")" : std::string();
  if (name == "bracketed_path") {
    return f.path ? std::string("(").append(display_path(*f.path)).append(")") : std::string();
  }
#define RERID_ERROR_FIELD_DISPLAY_(field_name, type) \
  if (name == #field_name) return display_value(f.field_name);
  RERID_ERROR_FIELDS(RERID_ERROR_FIELD_DISPLAY_)
#undef RERID_ERROR_FIELD_DISPLAY_
  return {};
}

}  // namespace

std::string StoreError::display() const {
  const std::string_view text = variant_info().display;
  std::string out;
  size_t at = 0;
  // For "{operation}: {reason}" with "open" and "denied", the first pass finds braces at 0 and 10,
  // appends "open" and sets at to 11; the next copies ": " and appends "denied". Inserted values
  // are not scanned again, so braces inside them stay literal. Closing braces are not checked here
  // because ErrorVariantInfo::of rejects an unclosed name at compile time.
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', at)) {
    const size_t close = text.find('}', open);
    out.append(text.substr(at, open - at));
    out += field_display(text.substr(open + 1, close - open - 1), f_);
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::string StoreError::debug() const {
  const ErrorVariantInfo& v = variant_info();
  std::string out = v.name;
  // A variant without fields prints as its bare name, with no braces.
  if (v.count == 0) return out;
  out += " { ";
  for (uint8_t i = 0; i < v.count; ++i) {
    if (i) out += ", ";
    out += field_debug(v.fields[i], f_);
  }
  return out + " }";
}

}  // namespace rerid::util
