// In-memory key index of a chunk: the container, the seven key formats and the Full and
// Compact forms of one format's map. Plain data owned by its chunk; no locks, so a chunk
// gives one thread at a time access. The conversions between the forms live beside these
// types in the key-index operations. The record codec members are declared here and defined
// in kindex_cbor.h, which callers of them include.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "primitives/cbor_error.h"
#include "primitives/key_hash.h"

namespace rerid::db {

// The `Lossless` format: whole 32-byte keys, 32-bit unsigned values.
struct LosslessFormat {
  static constexpr size_t key_size = 32;
  static constexpr size_t value_size = 4;
  static constexpr bool lossless = true;
  static constexpr const char* name = "Lossless";
  using Key = std::array<uint8_t, key_size>;
  using Value = uint32_t;
};

// A lossy format: shortened keys of K bytes, values of V raw bytes.
template <size_t K, size_t V>
struct LossyFormat {
  static constexpr size_t key_size = K;
  static constexpr size_t value_size = V;
  static constexpr bool lossless = false;
  using Key = std::array<uint8_t, K>;
  using Value = std::array<uint8_t, V>;
};

struct Lossy10x4 : LossyFormat<10, 4> { static constexpr const char* name = "Lossy10x4"; };
struct Lossy10x3 : LossyFormat<10, 3> { static constexpr const char* name = "Lossy10x3"; };
struct Lossy4x4 : LossyFormat<4, 4> { static constexpr const char* name = "Lossy4x4"; };
struct Lossy4x3 : LossyFormat<4, 3> { static constexpr const char* name = "Lossy4x3"; };
struct Lossy3x4 : LossyFormat<3, 4> { static constexpr const char* name = "Lossy3x4"; };
struct Lossy3x3 : LossyFormat<3, 3> { static constexpr const char* name = "Lossy3x3"; };

// Full form: hash map from key to the list of its values. Keys are unique; a list may hold
// a value more than once, and a list read from a file may be empty. Iteration order is
// undefined (random hash keys per map).
template <class F>
struct MultiMap {
  using Format = F;
  using Key = typename F::Key;
  using Value = typename F::Value;
  using List = std::vector<Value>;
  using Map = std::unordered_map<Key, List, KeyBytesHash>;

  Map lists;

  // Stores `list` under `key`, replacing a list already there (the stored key stays);
  // returns the list that was stored before, or none.
  std::optional<List> insert_list(const Key& key, List list) {
    auto [it, inserted] = lists.try_emplace(key, std::move(list));
    if (inserted) return std::nullopt;
    std::swap(it->second, list);
    return std::optional<List>(std::move(list));
  }

  // Compares by lookup: two maps hash with different keys, so their layouts differ.
  bool operator==(const MultiMap& o) const {
    if (lists.size() != o.lists.size()) return false;
    for (const auto& [key, list] : lists) {
      auto it = o.lists.find(key);
      if (it == o.lists.end() || it->second != list) return false;
    }
    return true;
  }

  // The Full map: key -> value list, in iteration order.
  static EncodeStatus serialize_cbor(const MultiMap& m, CborEncoder& e);
  // Reads a Full map (definite or indefinite); a repeated key keeps its last list.
  static Result<MultiMap, CborError> visit_cbor_map(CborDecoder& d);
};

// One packed entry of the Compact form: key bytes immediately followed by the value.
template <class F>
struct CompactEntry {
  typename F::Key key;
  typename F::Value value;
  bool operator==(const CompactEntry&) const = default;
  // The compact form's order: by key bytes.
  static bool key_less(const CompactEntry& a, const CompactEntry& b) {
    return std::memcmp(a.key.data(), b.key.data(), F::key_size) < 0;
  }
};

// Compact form: a flat vector of entries. Sorted by key bytes after a compaction; a vector
// read from a file keeps the file's order, and whether that is sorted is noted as it is read.
template <class F>
struct CompactEntries {
  using Format = F;
  using Entry = CompactEntry<F>;
  std::vector<Entry> entries;
  // Whether the entries are in key order, where they were made (sorted, or read and checked once);
  // absent: not known, checked when asked. Not part of the value.
  std::optional<bool> sorted;
  bool operator==(const CompactEntries& o) const { return entries == o.entries; }

  // An array of [key, value] pairs in vector order; read back in the file's order.
  static EncodeStatus serialize_cbor(const CompactEntries& c, CborEncoder& e);
  static Result<CompactEntries, CborError> parse_value_cbor(CborDecoder& d);
};

// The variant names of every CompactMultiMap, at namespace scope: clang 14 refers to a class
// template's static array that is used as a template argument from the debug information without
// ever defining it, so a program built with debug information does not link.
inline constexpr std::string_view kCompactMultiMapVariantNames[] = {"Full", "Compact"};

// The map of one key format, in either form. Variant index 0 "Full", 1 "Compact".
template <class F>
struct CompactMultiMap {
  using Format = F;
  static constexpr const auto& variant_names = kCompactMultiMapVariantNames;
  std::variant<MultiMap<F>, CompactEntries<F>> form;

  bool is_full() const { return form.index() == 0; }
  bool operator==(const CompactMultiMap&) const = default;

  static EncodeStatus serialize_cbor(const CompactMultiMap& m, CborEncoder& e);
  static Result<CompactMultiMap, CborError> parse_value_cbor(CborDecoder& d);
};

// One variant per key format, in index order 0 "Lossless" .. 6 "Lossy3x3".
struct KIndexKeyFormat {
  static constexpr std::string_view variant_names[] = {
      "Lossless", "Lossy10x4", "Lossy10x3", "Lossy4x4", "Lossy4x3", "Lossy3x4", "Lossy3x3"};
  std::variant<CompactMultiMap<LosslessFormat>, CompactMultiMap<Lossy10x4>,
               CompactMultiMap<Lossy10x3>, CompactMultiMap<Lossy4x4>, CompactMultiMap<Lossy4x3>,
               CompactMultiMap<Lossy3x4>, CompactMultiMap<Lossy3x3>>
      map;
  bool operator==(const KIndexKeyFormat&) const = default;

  static EncodeStatus serialize_cbor(const KIndexKeyFormat& f, CborEncoder& e);
  static Result<KIndexKeyFormat, CborError> parse_value_cbor(CborDecoder& d);
};

// The key index of one chunk. Variant 0 "Map" (a Lossless Full map, never converted),
// 1 "CompactMultiMapIndex".
struct KIndexContainer {
  static constexpr std::string_view variant_names[] = {"Map", "CompactMultiMapIndex"};
  std::variant<MultiMap<LosslessFormat>, KIndexKeyFormat> index;
  bool operator==(const KIndexContainer&) const = default;

  // Appends the container item (the body of a "k_index" payload).
  static EncodeStatus serialize_cbor(const KIndexContainer& c, CborEncoder& e);
  static Result<KIndexContainer, CborError> parse_value_cbor(CborDecoder& d);
  // A whole body: exactly one container, no byte after it.
  static Result<KIndexContainer, CborError> from_cbor_slice(std::span<const uint8_t> body);
};

static_assert(sizeof(CompactEntry<LosslessFormat>) == 36);
static_assert(sizeof(CompactEntry<Lossy3x3>) == 6);

}  // namespace rerid::db
