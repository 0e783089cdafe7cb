// A chunk's key index as the chunk reads its "k_index" file back: the whole input one payload through
// kindex::deserialize_versioned. Checked for an index read: it holds no more pairs than its bytes could
// carry, it writes and reads back to the same index, the Compact form (kept in file order) writes the
// same bytes again, the noted order agrees with the entries, each Compact entry's position leads back
// to its offset, and the Full form made from a Compact one keeps every pair; nothing throws.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include "fuzz/support/fuzz_support.h"
#include "primitives/byte_order.h"
#include "records/index_files.h"
#include "records/index_kinds.h"
#include "records/kindex_len.h"
#include "records/kindex_ops.h"

namespace {

using namespace rerid::db;

// Positions are looked up for the first entries only: an unsorted index is scanned per lookup.
constexpr std::size_t kPositionsChecked = 64;

template <class F>
void CheckCompact(const KIndexContainer& index, const CompactMultiMap<F>& map) {
  const auto& compact = std::get<1>(map.form);
  const bool sorted = index_kinds::kindex_is_sorted(index);
  FUZZ_CHECK(sorted == std::is_sorted(compact.entries.begin(), compact.entries.end(), CompactEntry<F>::key_less),
             "the noted order of the entries is not theirs");
  auto offsets = index_kinds::kindex_offsets_by_position(index, sorted);
  FUZZ_CHECK(offsets && offsets->size() == compact.entries.size(), "not one offset per entry");
  for (std::size_t i = 0; i < compact.entries.size() && i < kPositionsChecked; ++i) {
    Key32 key{};
    std::memcpy(key.data(), compact.entries[i].key.data(), F::key_size);
    std::uint32_t offset = 0;
    if constexpr (F::lossless) {
      offset = compact.entries[i].value;
    } else {
      offset = static_cast<std::uint32_t>(rerid::get_le(compact.entries[i].value));
    }
    auto position = index_kinds::kindex_position(index, key, offset, sorted);
    FUZZ_CHECK(position && *position < offsets->size() && (*offsets)[*position] == offset,
               "an entry's position does not lead back to its offset");
  }
  KIndexKeyFormat full{.map = map};
  to_full(full);
  FUZZ_CHECK(len(full) == compact.entries.size(), "the Full form lost or gained a pair");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = kindex::deserialize_versioned(std::span<const std::uint8_t>(data, size));
  if (!read.ok()) return 0;
  const KIndexContainer& index = read.value();
  // Every key takes at least four bytes and every pair two more.
  std::size_t keys = 0;
  if (const auto* formats = std::get_if<1>(&index.index)) {
    std::visit([&](const auto& map) { keys = map.is_full() ? std::get<0>(map.form).lists.size() : 0; }, formats->map);
  }
  FUZZ_CHECK(keys + capacity_entries(index) <= size, "more keys or pairs than the payload could hold");

  auto written = kindex::serialize_versioned(index);
  FUZZ_CHECK(written.ok(), "a key index read does not write");
  auto again = kindex::deserialize_versioned(written.value());
  FUZZ_CHECK(again.ok() && again.value() == index, "a written key index does not read back as itself");

  const auto* formats = std::get_if<1>(&index.index);
  if (formats == nullptr) return 0;
  std::visit(
      [&](const auto& map) {
        if (map.is_full()) return;
        auto rewritten = kindex::serialize_versioned(again.value());
        FUZZ_CHECK(rewritten.ok() && rewritten.value() == written.value(), "a Compact key index does not write the same bytes");
        CheckCompact(index, map);
      },
      formats->map);
  return 0;
}
