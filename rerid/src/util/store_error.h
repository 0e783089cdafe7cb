// The common model of the chunk store's error enumerations: one StoreError per failure, with a
// variant of its enumeration, the variant's fields, an owned cause chain and an optional captured
// backtrace. Values are move-only, own their whole chain, are never changed after construction
// and may be read from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "db/cbor_error.h"
#include "util/backtrace.h"
#include "util/error_value.h"
#include "util/io_error.h"

namespace rerid::util {

// Field kinds shared by every enumeration, used to describe each variant's declared fields.
enum class ErrorField : uint8_t {
  operation,
  reason,
  path,
  backtrace,
  source,
  offset,
  len,
  read_offset,
  is_sequential,
  version,
  n,
  invalid_type,
  contents_hash,
  expected_hash,
  algorithm,
};

struct ErrorVariantInfo {
  const char* name;
  ErrorField fields[8];
  uint8_t count;

  template <size_t N>
  constexpr ErrorVariantInfo(const char* variant, const ErrorField (&list)[N]) : name(variant), fields{}, count(N) {
    static_assert(N <= 8);
    for (size_t i = 0; i < N; ++i) fields[i] = list[i];
  }
  constexpr ErrorVariantInfo(const char* variant) : name(variant), fields{}, count(0) {}
  constexpr bool has(ErrorField f) const {
    for (uint8_t i = 0; i < count; ++i)
      if (fields[i] == f) return true;
    return false;
  }
};

struct ErrorEnumInfo {
  const char* name;
  const ErrorVariantInfo* variants;
  size_t count;
};

// What a cause is; only `nested` causes are searched for backtraces.
enum class CauseKind : uint8_t { none, nested, io, cbor, json, join, any };

class StoreError;

// A cause: its kind and the owned error value.
struct Cause {
  CauseKind kind = CauseKind::none;
  std::unique_ptr<ErrorValue> value;

  template <class E, class = std::enable_if_t<std::is_base_of_v<StoreError, std::decay_t<E>>>>
  static Cause nested(E&& e) {
    return {CauseKind::nested, std::make_unique<std::decay_t<E>>(std::move(e))};
  }
  static Cause io(IoError e) { return {CauseKind::io, std::make_unique<IoError>(std::move(e))}; }
  static Cause of(CauseKind kind, std::unique_ptr<ErrorValue> e) { return {kind, std::move(e)}; }
};

// The CBOR reader's or writer's error as a cause.
class CborFailure final : public ErrorValue {
 public:
  explicit CborFailure(rerid::db::CborError e) : decode_(std::move(e)), is_decode_(true) {}
  explicit CborFailure(rerid::db::CborEncodeError e) : encode_(std::move(e)), is_decode_(false) {}
  std::string display() const override { return is_decode_ ? decode_.text() : encode_.text(); }
  std::string debug() const override;
  bool is_decode() const { return is_decode_; }
  const rerid::db::CborError& decode_error() const { return decode_; }
  const rerid::db::CborEncodeError& encode_error() const { return encode_; }

 private:
  rerid::db::CborError decode_;
  rerid::db::CborEncodeError encode_;
  bool is_decode_;
};

// The JSON reader's error (the hash companions).
class JsonError final : public ErrorValue {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;

 private:
  std::string message_;
};

// The asynchronous runtime's report that joining a task failed.
class JoinError final : public ErrorValue {
 public:
  JoinError(bool cancelled, std::string message) : cancelled_(cancelled), message_(std::move(message)) {}
  bool cancelled() const { return cancelled_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  bool cancelled_;
  std::string message_;
};

// A plain message as an "any error" cause.
class MessageError final : public ErrorValue {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;

 private:
  std::string message_;
};

// The fields a variant may declare; a variant uses those its ErrorVariantInfo lists.
struct ErrorFields {
  std::string operation;
  std::string reason;
  std::optional<std::filesystem::path> path;
  std::unique_ptr<Backtrace> backtrace;
  Cause source;
  uint64_t offset = 0;
  uint64_t len = 0;
  uint64_t read_offset = 0;
  bool is_sequential = false;
  int32_t version = 0;
  int32_t n = 0;
  std::string invalid_type;
  std::string contents_hash;
  std::string expected_hash;
  std::string algorithm;
};

// Fields of the common operation/reason/path/cause shape.
inline ErrorFields make_fields(std::string operation, std::string reason,
                               std::optional<std::filesystem::path> path = std::nullopt, Cause source = {}) {
  ErrorFields f;
  f.operation = std::move(operation);
  f.reason = std::move(reason);
  f.path = std::move(path);
  f.source = std::move(source);
  return f;
}

class StoreError : public ErrorValue {
 public:
  StoreError(StoreError&&) noexcept = default;
  StoreError& operator=(StoreError&&) noexcept = default;

  // "Variant { field: value, ... }" in declaration order.
  std::string debug() const override;
  const ErrorValue* source() const override { return f_.source.value.get(); }
  CauseKind source_kind() const { return f_.source.kind; }
  // The nested store error, when the cause is one.
  const StoreError* nested_source() const;
  // The I/O error, when the cause is one.
  const IoError* io_source() const;
  // The innermost captured backtrace: this variant's own when it declares one, else that of the
  // nested store error it wraps; foreign causes are never searched.
  const Backtrace* backtrace() const;
  // "<Enum> :: <Variant>".
  std::string variant_name() const;
  uint8_t variant_index() const { return variant_; }
  const ErrorEnumInfo& enum_info() const { return *info_; }

  const std::string& operation() const { return f_.operation; }
  const std::string& reason() const { return f_.reason; }
  const std::optional<std::filesystem::path>& path() const { return f_.path; }
  const ErrorFields& fields() const { return f_; }

 protected:
  // Captures a backtrace when the variant declares one and capture is on.
  StoreError(const ErrorEnumInfo& info, uint8_t variant, ErrorFields f);
  const ErrorVariantInfo& variant_info() const { return info_->variants[variant_]; }
  // " (path=<path>)" or nothing.
  std::string path_suffix() const;
  // "(<path>)" or nothing.
  std::string bracketed_path() const;

  const ErrorEnumInfo* info_;
  uint8_t variant_;
  ErrorFields f_;
};

// Wraps any error value as an "any error" cause.
template <class E>
Cause any_cause(E&& e) {
  return Cause::of(CauseKind::any, std::make_unique<std::decay_t<E>>(std::forward<E>(e)));
}

// A store error held by several owners: one failure remembered once and reported as the cause of
// later errors. Its display text, debug form and causes are the error's own; copies share the one
// immutable value.
class SharedError final : public ErrorValue {
 public:
  explicit SharedError(std::shared_ptr<const StoreError> error) : error_(std::move(error)) {}
  template <class E, class = std::enable_if_t<std::is_base_of_v<StoreError, std::decay_t<E>>>>
  static SharedError of(E&& e) {
    return SharedError(std::make_shared<const std::decay_t<E>>(std::move(e)));
  }
  std::string display() const override { return error_->display(); }
  std::string debug() const override { return error_->debug(); }
  const ErrorValue* source() const override { return error_->source(); }
  const StoreError& error() const { return *error_; }

 private:
  std::shared_ptr<const StoreError> error_;
};

template <class E>
const E* nested_as(const StoreError& e) {
  return dynamic_cast<const E*>(e.nested_source());
}

}  // namespace rerid::util
