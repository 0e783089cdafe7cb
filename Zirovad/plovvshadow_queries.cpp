// CPlovvshadow: the chain walks and the three queries over a volume's stores.
#include <algorithm>
#include <limits>
#include <set>

#include "Zirovad/plovvshadow.h"
#include "Zirovad/run_log.h"
#include "common/chunk_bitmap/chunk_bitmap.h"

namespace zirovad {
namespace {

// Means "current not seen" in GetSequenceNumbers; 0 cannot serve there, since it is the start
// value when `last` is not found.
constexpr std::int64_t kNoSequence = std::numeric_limits<std::int64_t>::max();

// Sets the clusters that the volume's bytes [first, end) overlap, clipped at the bitmap's end (a
// block the structures place past the volume marks what lies inside it). `end` stays below 2^64.
void MarkBytes(CChunkBitmap& clusters, std::uint64_t first, std::uint64_t end, std::uint32_t bytesPerCluster) {
  const auto size = static_cast<std::uint64_t>(clusters.GetSize());
  const std::uint64_t from = first / bytesPerCluster;
  // A range that starts past the bitmap is dropped here; after the clipping below, its end would
  // lie before its start.
  if (from >= size) return;
  // A partly covered cluster counts in full. With 4096-byte clusters, bytes [6000, 9000) give from
  // = 1 and to = 2 + 1 = 3, so clusters 1 and 2 are set. Adding for the remainder after the
  // division cannot overflow, as rounding `end` up first could.
  const std::uint64_t to = std::min(end / bytesPerCluster + (end % bytesPerCluster != 0 ? 1 : 0), size);
  clusters.SetRange(static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
}

// A storage volume whose catalog offset is 0 has no stores; an unavailable one is the catalog walk's
// failure.
bool StorageWithoutCatalog(const CVSSVolume* volume) {
  return volume->storage != nullptr && vss::I64(volume->storage->header.data(), vss::kHeaderCatalogOffset) == 0;
}

}  // namespace

// Reads each block into `buffer`, hands it to `visit`, then takes the next offset from that same
// buffer. `visit` must therefore leave the buffer as it is, and a walk started inside `visit`
// needs a buffer of its own. A first offset of 0 is an empty chain and succeeds without a visit.
bool CPlovvshadow::WalkChain(winsim::StorageHandle* handle, std::int64_t first, unsigned char* buffer,
                             const char* function, const std::function<Step(std::int64_t offset)>& visit) {
  // Offsets already read. Without them a damaged chain such as 100, 200, 100 would be walked
  // forever; here the second 100 fails the walk.
  std::set<std::int64_t> read;
  for (std::int64_t offset = first; offset != 0; offset = vss::I64(buffer, vss::kBlockNextOffset)) {
    if (!read.insert(offset).second) {
      ErrorBlock(function, winsim::kErrorSuccess);
      WriteLog(kLogDiagnostics, "    Block chain comes back to:         %lld \n", static_cast<long long>(offset));
      return false;
    }
    if (!MoveAndReadVolume(handle, buffer, offset, vss::kBlockSize)) {
      ErrorBlock(function, lastError_);
      return false;
    }
    if (visit(offset) == Step::kFail) return false;
  }
  return true;
}

// Passes the used entries of a block already in memory to `onEntry`, in order. A false from
// `onEntry` becomes kFail, which makes WalkChain stop and return false.
CPlovvshadow::Step CPlovvshadow::VisitCatalogBlock(
    const unsigned char* block, std::int64_t offset, const char* function,
    const std::function<bool(const unsigned char* entry, std::int64_t type)>& onEntry) {
  // A block of another identifier fails the walk: passing over it would lose the stores whose entries
  // it holds, and with them the changed and unprotected blocks they name.
  if (!HasVssIdentifier(block)) {
    ErrorBlock(function, winsim::kErrorSuccess);
    DumpCatalogHeader(block, offset);
    return Step::kFail;
  }
  for (std::size_t k = 0; k < vss::kCatalogEntries; ++k) {
    const unsigned char* entry = block + vss::kBlockHeaderSize + k * vss::kCatalogEntrySize;
    // An all-zero entry is an empty slot, not the end of the list, so the entries behind it are
    // still looked at.
    if (IsZero(entry, vss::kCatalogEntrySize)) continue;
    const std::int64_t type = vss::I64(entry, vss::kEntryType);
    if (type > vss::kEntryTypeLargestKnown) {
      ErrorBlock(function, winsim::kErrorSuccess);
      WriteLog(kLogDiagnostics, "    Unexpected catalog entry type:             %lld \n", static_cast<long long>(type));
      return Step::kFail;
    }
    if (!onEntry(entry, type)) return Step::kFail;
  }
  return Step::kNext;
}

// Accepts a block only when its first `tested` bytes are not all zero and it carries the
// identifier. Store headers are tested over a shorter stretch than block list and bitmap blocks,
// which are tested whole. The zero test comes first so that an empty block is reported with its
// offset and not as a foreign one. `level` applies to that message alone.
bool CPlovvshadow::CheckStoreBlock(const unsigned char* block, std::size_t tested, const char* function, int level,
                                   const char* emptyText, std::int64_t offset) {
  if (IsZero(block, tested)) {
    ErrorBlock(function, winsim::kErrorSuccess);
    WriteLog(level, "%s%lld \n", emptyText, static_cast<long long>(offset));
    return false;
  }
  if (!HasVssIdentifier(block)) {
    ErrorBlock(function, winsim::kErrorSuccess);
    DumpStoreBlockHeader(block);
    return false;
  }
  return true;
}

// Calls `onStore` for the catalog's store entries whose identifier is listed in
// volume->storeSequences, with the sequence number from that list. `entry` points into
// buffers_[kCatalog], and the walk still needs that block's next offset, so `onStore` has to read
// its own chains into another buffer; the three queries use buffers_[kStore]. A false from
// `onStore` ends the whole walk.
bool CPlovvshadow::WalkStoreCatalog(
    const CVSSVolume* volume, const char* function,
    const std::function<bool(const unsigned char* entry, std::int64_t sequence)>& onStore) {
  const CVSSVolume* storage = volume->storage;
  if (storage == nullptr) {
    WriteLog(kLogDiagnostics, "Storage volume for %ls is unavailable.\n", volume->name.c_str());
    ErrorBlock(function, winsim::kErrorSuccess);
    return false;
  }
  unsigned char* block = buffers_[kCatalog].data();
  const std::int64_t catalog = vss::I64(storage->header.data(), vss::kHeaderCatalogOffset);
  return WalkChain(storage->handle, catalog, block, function, [&](std::int64_t offset) {
    // A zeroed block is a failure, not the end of the catalog: the chain ends only through a next
    // offset of 0.
    if (IsZero(block, vss::kBlockSize)) return Step::kFail;
    return VisitCatalogBlock(block, offset, function, [&](const unsigned char* entry, std::int64_t type) {
      if (type != vss::kEntryTypeStore) return true;
      const vss::Guid store = vss::GuidAt(entry, vss::kEntryStoreIdentifier);
      const auto match = std::find_if(volume->storeSequences.begin(), volume->storeSequences.end(),
                                      [&](const StoreSequence& s) { return s.guidStoreIdentifier == store; });
      // A store that is not in the volume's list is passed over and the walk goes on; the order of
      // the test also keeps end() from being dereferenced.
      return match == volume->storeSequences.end() || onStore(entry, match->i64SequenceNumber);
    });
  });
}

// Finds the sequence numbers of two snapshots by reading the header chain of each listed store and
// comparing its shadow copy identifier. A missing `last` gives a start of 0, while a missing
// `current` fails the query. The outputs are written only on success. The two bitmap queries treat
// such a pair as a range that includes both ends.
bool CPlovvshadow::GetSequenceNumbers(const CVSSVolume* volume, const vss::Guid& last, const vss::Guid& current,
                                      std::int64_t* start, std::int64_t* end) {
  static constexpr char kFunction[] = "CPlovvshadow::GetSequenceNumbers";
  std::int64_t first = 0, final = kNoSequence;
  if (!StorageWithoutCatalog(volume)) {
    unsigned char* block = buffers_[kStore].data();
    const bool walked = WalkStoreCatalog(volume, kFunction, [&](const unsigned char* entry, std::int64_t sequence) {
      const std::int64_t header = vss::I64(entry, vss::kEntryStoreHeaderOffset);
      if (header == 0) return true;
      return WalkChain(volume->storage->handle, header, block, kFunction, [&](std::int64_t offset) {
        if (!CheckStoreBlock(block, vss::kStoreHeaderTestedBytes, kFunction, kLogDiagnostics,
                             "    Empty store header and informa...: ", offset))
          return Step::kFail;
        const vss::Guid copy = vss::GuidAt(block, vss::kShadowCopyIdentifier);
        // `last` is tested first, so when both identifiers are equal only `first` is set and the
        // query ends as "Cannot find snapshot". The walk does not stop at a match; a later match
        // replaces an earlier one.
        if (copy == last) {
          first = sequence;
        } else if (copy == current) {
          final = sequence;
        }
        return Step::kNext;
      });
    });
    if (!walked) return false;
  }
  // A storage volume without a catalog also ends here, since nothing was walked; the bitmap
  // queries succeed in that case.
  if (final == kNoSequence) {
    ErrorBlock(kFunction, winsim::kErrorSuccess);
    WriteLog(kLogDiagnostics, "    Cannot find snapshot in vss catalog \n");
    return false;
  }
  *start = first;
  *end = final;
  return true;
}

// Gives the size in bytes of a bitmap with one bit per cluster, rounding up twice. A volume of
// 100000 bytes with 4096-byte clusters has 24 full clusters and a part, so 25, which need 3 + 1 =
// 4 bytes. An empty volume gives 0 and is refused.
bool CPlovvshadow::GetClusterBitmapSize(const CVSSVolume* volume, std::uint32_t bytesPerCluster, std::int64_t* size) {
  const std::int64_t volumeSize = volume->largestVolumeSize;
  WriteLog(kLogFacts, "Volume size for %ls %ls: %lld bytes\n", volume->name.c_str(), volume->paths.c_str(),
           static_cast<long long>(volumeSize));
  // A cluster size of 0 (a damaged answer about the snapshot device) has no bitmap.
  if (bytesPerCluster == 0) return false;
  const std::int64_t clusters = volumeSize / bytesPerCluster + (volumeSize % bytesPerCluster != 0 ? 1 : 0);
  WriteLog(kLogFacts, "Cluster count: %lld \n", static_cast<long long>(clusters));
  *size = clusters / 8 + (clusters % 8 != 0 ? 1 : 0);
  WriteLog(kLogFacts, "Cluster bitmap size: %lld bytes\n", static_cast<long long>(*size));
  return *size > 0;
}

// Marks the clusters touched by the source blocks that the stores numbered `start` to `end` list,
// both ends included. The caller's bitmap is emptied first and filled only after the full walk, so
// a failure leaves it null and not partly marked.
bool CPlovvshadow::GetChangedBitmap(const CVSSVolume* volume, std::int64_t start, std::int64_t end,
                                    std::uint32_t bytesPerCluster, std::unique_ptr<CChunkBitmap>* bitmap) {
  static constexpr char kFunction[] = "CPlovvshadow::GetChangedBitmap";
  bitmap->reset();
  std::int64_t size = 0;
  if (!GetClusterBitmapSize(volume, bytesPerCluster, &size)) {
    ErrorBlock(kFunction, winsim::kErrorSuccess);
    return false;
  }
  auto result = MakeChunkBitmap(size, false);
  if (!StorageWithoutCatalog(volume)) {
    unsigned char* block = buffers_[kStore].data();
    const bool walked = WalkStoreCatalog(volume, kFunction, [&](const unsigned char* entry, std::int64_t sequence) {
      const std::int64_t list = vss::I64(entry, vss::kEntryBlockListOffset);
      // Returning true skips this store only; false would end the catalog walk and fail the query.
      if (sequence < start || sequence > end || list == 0) return true;
      return WalkChain(volume->storage->handle, list, block, kFunction, [&](std::int64_t offset) {
        // A block of another identifier fails too: passing over its descriptors would lose the
        // changed blocks they name.
        if (!CheckStoreBlock(block, vss::kBlockSize, kFunction, kLogDiagnostics,
                             "    Empty store header and block l...: ", offset))
          return Step::kFail;
        for (std::size_t d = 0; d < vss::kDescriptors; ++d) {
          const unsigned char* descriptor = block + vss::kBlockHeaderSize + d * vss::kDescriptorSize;
          // An unused slot; descriptors behind it still count.
          if (IsZero(descriptor, vss::kDescriptorSize)) continue;
          const std::int64_t source = vss::I64(descriptor, vss::kDescriptorSourceOffset);
          // A block before the volume's start cannot be placed: the list is damaged, and a bitmap
          // without that block could miss changed clusters.
          if (source < 0) {
            ErrorBlock(kFunction, winsim::kErrorSuccess);
            WriteLog(kLogDiagnostics, "    Negative source block offset:     %lld \n", static_cast<long long>(source));
            return Step::kFail;
          }
          const auto first = static_cast<std::uint64_t>(source);
          // The sum stays below 2^64 because `source` is not negative and so is below 2^63. Blocks
          // listed by several stores just set the same bits again.
          MarkBytes(*result, first, first + vss::kBlockSize, bytesPerCluster);
        }
        return Step::kNext;
      });
    });
    if (!walked) return false;
  }
  *bitmap = std::move(result);
  return true;
}

// Works in two stages: the bitmaps of the stores in the range, one bit per block, are joined in
// `blocks`, and the result is then converted to clusters. As in GetChangedBitmap, the caller gets
// a bitmap only on success.
bool CPlovvshadow::GetUnprotectedBitmap(const CVSSVolume* volume, std::int64_t start, std::int64_t end,
                                        std::uint32_t bytesPerCluster, std::unique_ptr<CChunkBitmap>* bitmap) {
  static constexpr char kFunction[] = "CPlovvshadow::GetUnprotectedBitmap";
  bitmap->reset();
  const std::int64_t volumeSize = volume->largestVolumeSize;
  // The rounded size must stay a 64-bit byte count; a cluster size of 0 has no bitmap.
  if (bytesPerCluster == 0 || volumeSize > std::numeric_limits<std::int64_t>::max() - vss::kBitmapSizeUnit) {
    ErrorBlock(kFunction, winsim::kErrorSuccess);
    return false;
  }
  // Rounds up to whole units: one byte more than a unit gives two units, and an exact multiple
  // stays as it is.
  const std::int64_t rounded = (volumeSize + vss::kBitmapSizeUnit - 1) / vss::kBitmapSizeUnit * vss::kBitmapSizeUnit;
  const std::int64_t blockBits = rounded / vss::kBlockSize;
  const std::int64_t blockBytes = blockBits / 8 + (blockBits % 8 != 0 ? 1 : 0);
  const std::int64_t clusters = rounded / bytesPerCluster + (rounded % bytesPerCluster != 0 ? 1 : 0);
  const std::int64_t resultBytes = clusters / 8 + (clusters % 8 != 0 ? 1 : 0);
  if (resultBytes == 0) {
    ErrorBlock(kFunction, winsim::kErrorSuccess);
    return false;
  }
  auto blocks = MakeChunkBitmap(blockBytes, false);
  auto result = MakeChunkBitmap(resultBytes, false);
  if (!StorageWithoutCatalog(volume)) {
    unsigned char* block = buffers_[kStore].data();
    const bool walked = WalkStoreCatalog(volume, kFunction, [&](const unsigned char* entry, std::int64_t sequence) {
      if (sequence < start || sequence > end) return true;
      // Each store gets a bitmap of its own, because its chain starts again at bit 0.
      CChunkBitmap store(blockBytes, false);
      const std::int64_t first = vss::I64(entry, vss::kEntryBitmapOffset);
      std::int64_t k = 0;
      if (first != 0) {
        const bool read = WalkChain(volume->storage->handle, first, block, kFunction, [&](std::int64_t offset) {
          // The position follows from the block's place in the chain, not from its offset: the
          // first block starts at bit 0, the second at kBlocksPerBitmapBlock, the third at twice
          // that.
          const std::int64_t firstBit = vss::kBlocksPerBitmapBlock * k++;
          // A block of another identifier fails too: its unprotected blocks would be lost.
          if (!CheckStoreBlock(block, vss::kBlockSize, kFunction, kLogErrors,
                               "    Empty store header and bitmap    : ", offset))
            return Step::kFail;
          // Only the bytes that lie inside the block bitmap (a whole number of bytes): the last
          // bitmap block reaches past the volume.
          if (firstBit < store.GetSize()) {
            const std::int64_t bytes = std::min<std::int64_t>(vss::kBitmapPayloadBytes, (store.GetSize() - firstBit) / 8);
            store.SetFromBuffer(block + vss::kBlockHeaderSize, static_cast<std::uint32_t>(bytes), firstBit);
          }
          return Step::kNext;
        });
        if (!read) return false;
      }
      // A block marked by one store in the range stays marked, whatever the other stores say.
      blocks->Or(store);
      return true;
    });
    if (!walked) return false;
  }
  ExpandBlockBitmap(blocks.get(), bytesPerCluster, result.get());
  *bitmap = std::move(result);
  return true;
}

// Turns each run of set block bits into one byte range for MarkBytes; the run's end is exclusive.
// If a cluster were four blocks long, the run [2, 5) would give from = 0 and to = 2, so clusters 0
// and 1. The block bitmap is used up: it is cleared at the end.
void CPlovvshadow::ExpandBlockBitmap(CChunkBitmap* blocks, std::uint32_t bytesPerCluster, CChunkBitmap* clusters) {
  // Runs past this many blocks would not be a byte count (none of a bitmap the reader makes).
  constexpr std::int64_t kLastBlock = std::numeric_limits<std::int64_t>::max() / vss::kBlockSize;
  blocks->ForEachSetRun([&](std::int64_t start, std::int64_t end) {
    if (start >= kLastBlock) return;
    end = std::min(end, kLastBlock);
    MarkBytes(*clusters, static_cast<std::uint64_t>(start) * vss::kBlockSize,
              static_cast<std::uint64_t>(end) * vss::kBlockSize, bytesPerCluster);
  });
  blocks->ClearRange(0, blocks->GetSize());
}

}  // namespace zirovad
