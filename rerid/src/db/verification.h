// The verification epoch of an open store's own writer: marks the blocks that are still live, then
// removes or compacts the chunks that hold few of them (removal as in maintenance.h). A
// Verification borrows the DB and is used by the thread that uses it; no locks. Log target
// "rerid::db::maintenance".
//
// Rules that keep a live block from being dropped:
// - An epoch's candidates are the own chunks sealed when it starts. Start seals the current chunk
//   first, so every block written during the epoch (new blocks, compaction copies) goes to a chunk
//   that is no candidate and is left alone by this epoch.
// - While an epoch is open, running or paused, every key that a read finds and every key that a
//   batch skips as already held is marked in the own chunk holding its newest copy. A mark that
//   cannot be taken (a failed lookup) makes the epoch unreliable: its compaction removes nothing.
// - Marks are key-index positions of sealed chunks. A chunk whose index has no stable positions
//   (a Full form) or whose entry count changed since it was marked is kept whole.
// - Live blocks copied out of a chunk are flushed before any chunk is removed.
// - The marks are saved in the writer's directory by pause and save, and by flush and close once
//   newer marks exist; a reopened store picks them up at once, so a batch before the resume marks
//   too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/db.h"

namespace rerid::db::maintenance {

// In the own writer's directory: the open epoch, a resilient file set of two copies.
inline constexpr const char kEpochFile[] = "verification.rerid";
inline constexpr uint32_t kEpochCopies = 2;
inline constexpr uint16_t kEpochVersion = 1;

// Marks of one candidate chunk.
struct ChunkMarks {
  // The chunk's key-index entry count the positions refer to.
  uint32_t entries = 0;
  // Kept whole: its live blocks cannot be told apart.
  bool whole = false;
  // One bit per position; empty while no key of the chunk is marked.
  std::vector<uint64_t> bits;

  uint32_t live() const;
  bool marked(uint32_t position) const { return (bits[position / 64] >> (position % 64) & 1u) != 0; }
  bool operator==(const ChunkMarks&) const = default;
};

struct Epoch {
  bool paused = false;
  bool unreliable = false;
  uint32_t threshold = 0;
  uint64_t started_unix_seconds = 0;
  // Candidates by "<superchunk>/<chunk>".
  std::map<std::string, ChunkMarks> chunks;

  bool operator==(const Epoch&) const = default;
};

// The saved form (inside the versioned framing of version kEpochVersion), little-endian:
//   u8 state (1 running, 2 paused), u8 flags (bit 0 unreliable), u32 threshold,
//   u64 start time (Unix seconds), u32 candidate count, then per candidate:
//   u16 name length, the name, u8 kind (0 unmarked, 1 positions, 2 whole),
//   and for kind 1: u32 entry count and ceil(count / 64) u64 words, bit i % 64 of word i / 64
//   being position i (no bit set at or past the count).
std::vector<uint8_t> encode_epoch(const Epoch& epoch);
Result<Epoch, std::string> decode_epoch(std::span<const uint8_t> body);

struct CompactionResult {
  uint64_t chunks_removed = 0;
  uint64_t blocks_compacted = 0;
};

class Verification {
 public:
  explicit Verification(DB& db) : db_(db) {}

  // Picks up an epoch saved in the own writer's directory; it continues as paused. A saved state
  // that cannot be read is logged and counts as no epoch.
  void load_saved();
  const std::optional<Epoch>& epoch() const { return epoch_; }

  // Marks `key` live when its newest own copy, `at` (DB::locate_own_block), is in a candidate
  // chunk; nothing without an epoch.
  void mark(const Key32& key, const BlockLocation& at);
  // A lookup for a mark failed: while an epoch is open it becomes unreliable and removes nothing.
  void mark_failed(const ReridError& error);

  // Begins a fresh epoch, discarding an open one. A candidate with fewer than `threshold` live
  // blocks is compacted.
  Result<void, ReridError> start(uint32_t threshold);
  Result<void, ReridError> pause();
  Result<void, ReridError> resume();
  // Saves the marks; the epoch goes on.
  Result<void, ReridError> save_results();
  // Ends the epoch; nothing is removed.
  Result<void, ReridError> stop();
  // Ends the epoch after removing the candidates with no live block and compacting those with
  // fewer than the threshold. Only chunks whose block data is older than `max_age_seconds` are
  // touched; 0 is no age limit. On an error the epoch stays open.
  Result<CompactionResult, ReridError> stop_and_compact(uint64_t max_age_seconds);
  // Saves marks taken since the last save (called by flush and close).
  Result<void, ReridError> save_if_changed();

 private:
  struct Planned {
    std::string id;
    bool copy_live = false;
  };
  Result<std::vector<Planned>, ReridError> plan(uint64_t max_age_seconds);
  // Copies the live blocks of one candidate into the current chunk; false when the chunk must be
  // kept after all.
  Result<bool, ReridError> copy_live(const std::string& id, const ChunkMarks& marks, CompactionResult& result);
  Result<void, ReridError> save(const char* op);
  Result<void, ReridError> remove_saved(const char* op);
  ReridError no_epoch(const char* op) const;
  util::path saved_path() const;

  DB& db_;
  std::optional<Epoch> epoch_;
  bool changed_ = false;
  std::optional<std::string> unreadable_;
};

}  // namespace rerid::db::maintenance
