// The common model of the chunk store's error enumerations: one StoreError per failure, with a
// variant of its enumeration, the variant's fields, an owned cause chain and an optional captured
// backtrace. An enumeration is one table with a row per kind (kind, factory, display text,
// fields), from which RERID_STORE_ERROR_KINDS declares its kinds, variants and factories. Values
// are move-only, own their whole chain, are never changed after construction and may be read from
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "primitives/backtrace.h"
#include "primitives/cbor_error.h"
#include "primitives/error_value.h"
#include "primitives/io_error.h"

namespace rerid::util {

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

// Every field a variant may declare, with its type. The field enumeration, the field record, the
// field tags of the tables, the debug form and the display texts all follow this one list.
#define RERID_ERROR_FIELDS(X)                   \
  X(operation, std::string)                     \
  X(reason, std::string)                        \
  X(path, std::optional<std::filesystem::path>) \
  X(backtrace, std::unique_ptr<Backtrace>)      \
  X(source, Cause)                              \
  X(offset, uint64_t)                           \
  X(len, uint64_t)                              \
  X(read_offset, uint64_t)                      \
  X(is_sequential, bool)                        \
  X(version, int32_t)                           \
  X(n, int32_t)                                 \
  X(invalid_type, std::string)                  \
  X(contents_hash, std::string)                 \
  X(expected_hash, std::string)                 \
  X(algorithm, std::string)

enum class ErrorField : uint8_t {
#define RERID_ERROR_FIELD_ID_(name, type) name,
  RERID_ERROR_FIELDS(RERID_ERROR_FIELD_ID_)
#undef RERID_ERROR_FIELD_ID_
};

inline constexpr std::string_view kErrorFieldNames[] = {
#define RERID_ERROR_FIELD_NAME_(name, type) #name,
    RERID_ERROR_FIELDS(RERID_ERROR_FIELD_NAME_)
#undef RERID_ERROR_FIELD_NAME_
};

// The values of a variant's fields; those it does not declare stay empty.
struct ErrorFields {
#define RERID_ERROR_FIELD_MEMBER_(name, type) type name{};
  RERID_ERROR_FIELDS(RERID_ERROR_FIELD_MEMBER_)
#undef RERID_ERROR_FIELD_MEMBER_
};

// One variant of an enumeration: its name, its display text and its fields in declaration order.
// The display text names fields in braces ("{operation}: {reason}"); "{path_suffix}" stands for
// " (path=<path>)" and "{bracketed_path}" for "(<path>)", each only when the path is set. A text
// that names a field the variant does not declare does not compile.
struct ErrorVariantInfo {
  static constexpr size_t kMaxFields = 8;

  const char* name;
  const char* display;
  ErrorField fields[kMaxFields];
  uint8_t count;

  template <class... Fields>
  static consteval ErrorVariantInfo of(const char* name, const char* display) {
    static_assert(sizeof...(Fields) <= kMaxFields);
    ErrorVariantInfo v{name, display, {Fields::id...}, static_cast<uint8_t>(sizeof...(Fields))};
    v.check_display();
    return v;
  }
  constexpr bool has(ErrorField f) const {
    for (uint8_t i = 0; i < count; ++i)
      if (fields[i] == f) return true;
    return false;
  }

 private:
  consteval void check_display() const {
    std::string_view text = display;
    for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
      const size_t close = text.find('}', open);
      if (close == std::string_view::npos) throw "unclosed field name in an error display text";
      const std::string_view field = text.substr(open + 1, close - open - 1);
      bool known = false;
      for (uint8_t i = 0; i < count; ++i) {
        const std::string_view declared = kErrorFieldNames[static_cast<size_t>(fields[i])];
        known = known || field == declared ||
                (fields[i] == ErrorField::path && (field == "path_suffix" || field == "bracketed_path"));
      }
      if (!known) throw "an error display text names a field its variant does not declare";
    }
  }
};

struct ErrorEnumInfo {
  const char* name;
  const ErrorVariantInfo* variants;
  size_t count;
};

template <ErrorField Id, class T, T ErrorFields::*Member>
struct ErrorFieldTag;
template <class C>
struct ErrorSourceTag;

class StoreError : public ErrorValue {
 public:
  // The field tags of the enumeration tables: field::operation and the like, and for the cause
  // field::source_of<its error type> (field::source takes any Cause).
  struct field {
#define RERID_ERROR_FIELD_TAG_(name, type) using name = ErrorFieldTag<ErrorField::name, type, &ErrorFields::name>;
    RERID_ERROR_FIELDS(RERID_ERROR_FIELD_TAG_)
#undef RERID_ERROR_FIELD_TAG_
    template <class C>
    using source_of = ErrorSourceTag<C>;
  };

  StoreError(StoreError&&) noexcept = default;
  StoreError& operator=(StoreError&&) noexcept = default;

  // The variant's display text with its fields filled in.
  std::string display() const override;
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

// A cause from an error value: a store error is a nested cause; the I/O, CBOR, JSON and join
// errors are causes of their kinds; a Cause ("any error") is taken as it is.
template <class E>
Cause cause_of(E&& e) {
  using T = std::decay_t<E>;
  if constexpr (std::is_same_v<T, Cause>) {
    return std::forward<E>(e);
  } else if constexpr (std::is_same_v<T, IoError>) {
    return Cause::io(std::forward<E>(e));
  } else if constexpr (std::is_same_v<T, CborFailure>) {
    return Cause::of(CauseKind::cbor, std::make_unique<T>(std::forward<E>(e)));
  } else if constexpr (std::is_same_v<T, JsonError>) {
    return Cause::of(CauseKind::json, std::make_unique<T>(std::forward<E>(e)));
  } else if constexpr (std::is_same_v<T, JoinError>) {
    return Cause::of(CauseKind::join, std::make_unique<T>(std::forward<E>(e)));
  } else {
    static_assert(std::is_base_of_v<StoreError, T>, "a cause is a store error or one of the cause kinds");
    return Cause::nested(std::forward<E>(e));
  }
}

// A field of a variant: a value the factory takes (every field but the backtrace, which is
// captured).
template <ErrorField Id, class T, T ErrorFields::*Member>
struct ErrorFieldTag {
  static constexpr ErrorField id = Id;
  static constexpr bool parameter = Id != ErrorField::backtrace;
  using type = T;
  static void set(ErrorFields& f, T value) { f.*Member = std::move(value); }
};

// The cause of a variant, given as an error value of type C.
template <class C>
struct ErrorSourceTag {
  static constexpr ErrorField id = ErrorField::source;
  static constexpr bool parameter = true;
  using type = C;
  static void set(ErrorFields& f, C value) { f.source = cause_of(std::move(value)); }
};

template <class... Tags>
struct ErrorParameters {};

template <class Taken, class... Tags>
struct ErrorParametersOf {
  using type = Taken;
};
template <class... Taken, class Tag, class... Tags>
struct ErrorParametersOf<ErrorParameters<Taken...>, Tag, Tags...> {
  using type = typename ErrorParametersOf<
      std::conditional_t<Tag::parameter, ErrorParameters<Taken..., Tag>, ErrorParameters<Taken...>>, Tags...>::type;
};

// The factory of one variant: a callable object taking the variant's parameters in declaration
// order and returning the error.
template <class Error, auto Kind, class Parameters>
struct ErrorFactoryImpl;
template <class Error, auto Kind, class... Parameters>
struct ErrorFactoryImpl<Error, Kind, ErrorParameters<Parameters...>> {
  Error operator()(typename Parameters::type... values) const {
    ErrorFields f;
    (Parameters::set(f, std::move(values)), ...);
    return Error(Kind, std::move(f));
  }
};
template <class Error, auto Kind, class... Fields>
using ErrorFactory = ErrorFactoryImpl<Error, Kind, typename ErrorParametersOf<ErrorParameters<>, Fields...>::type>;

// The rows of an enumeration's table, X(Kind, factory, display text, fields...), become its kinds,
// its variant table and one factory per kind.
#define RERID_ERROR_KIND_(kind, ...) kind,
#define RERID_ERROR_VARIANT_(kind, factory, text, ...) \
  ::rerid::util::ErrorVariantInfo::of<__VA_ARGS__>(#kind, text),
#define RERID_ERROR_FACTORY_(kind, factory, text, ...) \
  static constexpr ::rerid::util::ErrorFactory<Enumeration, Kind::kind __VA_OPT__(,) __VA_ARGS__> factory{};

// Declares a store error enumeration's members from its table TABLE(X): one row per kind,
// X(Kind, factory, display text, fields in declaration order). The debug form names the fields
// in that order, and the factory (Error::factory(...)) takes them in that order, all but
// field::backtrace. Leaves the class body in a public section.
#define RERID_STORE_ERROR_KINDS(Error, TABLE)                                                               \
 private:                                                                                                   \
  using Enumeration = Error;                                                                                \
  template <class, auto, class>                                                                             \
  friend struct ::rerid::util::ErrorFactoryImpl;                                                            \
                                                                                                            \
 public:                                                                                                    \
  enum class Kind : uint8_t { TABLE(RERID_ERROR_KIND_) };                                                   \
  static constexpr ::rerid::util::ErrorVariantInfo kVariants[] = {TABLE(RERID_ERROR_VARIANT_)};             \
  static constexpr ::rerid::util::ErrorEnumInfo kInfo{#Error, kVariants, std::size(kVariants)};             \
  TABLE(RERID_ERROR_FACTORY_)                                                                               \
  Kind kind() const { return static_cast<Kind>(variant_); }                                                 \
                                                                                                            \
 private:                                                                                                   \
  Error(Kind k, ::rerid::util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {} \
                                                                                                            \
 public:

}  // namespace rerid::util
