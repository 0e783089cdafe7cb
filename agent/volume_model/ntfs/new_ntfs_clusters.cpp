// The cluster counts and names of a file across its base and extension records.
#include <algorithm>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/ntfs/ntfs_records.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"

namespace {

std::uint64_t Clusters(const std::vector<NtfsRun>& runs) {
  std::uint64_t sum = 0;
  for (const NtfsRun& run : runs) sum += static_cast<std::uint64_t>(run.clusters);
  return sum;
}

// Calls visit() for the current record and then for each of its extension records (parsed in turn,
// an entry naming the same record as the one before it skipped); failed(record) logs a record that
// does not parse.
template <typename Failed, typename Visit>
void ForEachRecordOfFile(newNTFS& reader, Failed failed, Visit visit) {
  // The record already current is visited without a parse, so the caller must have parsed the
  // file's record first.
  visit();
  // Copied, because each ParseMftRecord below replaces the reader's own list while this loop is
  // still walking it.
  const std::vector<NtfsListEntry> entries = reader.extensionEntries();
  // Record numbers have 48 bits, so all ones matches none and the first entry is never taken for a
  // repeat.
  std::uint64_t previous = ~std::uint64_t{0};
  for (const NtfsListEntry& entry : entries) {
    const std::uint64_t record = entry.RecordNumber();
    if (record == previous) continue;
    previous = record;
    if (!reader.ParseMftRecord(static_cast<std::int64_t>(record), false)) {
      failed(static_cast<unsigned long long>(record));
      // A record that fails adds nothing to the caller's totals; the entries after it are still
      // visited.
      continue;
    }
    visit();
  }
}

}  // namespace

// Counting and marking are separate: the count takes each run whole, the marking only what fits.
// With a bitmap of 100 bits, a run of 20 clusters at 90 sets bits 90 to 99 and still adds 20.
std::uint64_t MarkExtents(CChunkBitmap* bitmap, const std::vector<NtfsRun>& runs) {
  std::uint64_t count = 0;
  for (const NtfsRun& run : runs) {
    count += static_cast<std::uint64_t>(run.clusters);
    const std::int64_t end = std::min(bitmap->GetSize(), run.lcn + run.clusters);
    if (run.lcn >= 0 && run.lcn < end) bitmap->SetRange(run.lcn, end);
  }
  return count;
}

// Both totals add up over the visits, so they start at zero. MarkExtents returns the same sum as
// Clusters, so passing null for a bitmap changes what is marked but not the totals.
void SolveVolumeBitmap(CChunkBitmap* metadataBitmap, CChunkBitmap* dataBitmap, std::uint64_t* metadataClusters,
                       std::uint64_t* dataClusters, newNTFS& reader) {
  *metadataClusters = 0;
  *dataClusters = 0;
  ForEachRecordOfFile(
      reader,
      [](unsigned long long record) {
        CLogManager::GetInstance().LogError(kLogToFile, L"Cannot parse %llu for SolveVolumeBitmap\r\n", record);
      },
      [&] {
    *metadataClusters += metadataBitmap ? MarkExtents(metadataBitmap, reader.metadataRuns()) : Clusters(reader.metadataRuns());
    *dataClusters += dataBitmap ? MarkExtents(dataBitmap, reader.dataRuns()) : Clusters(reader.dataRuns());
  });
}

// Gives the totals of SolveVolumeBitmap with two null bitmaps, but logs failures under its own
// name.
void GetClusterCount(newNTFS& reader, std::uint64_t* metadataClusters, std::uint64_t* dataClusters) {
  *metadataClusters = 0;
  *dataClusters = 0;
  ForEachRecordOfFile(
      reader,
      [](unsigned long long record) {
        CLogManager::GetInstance().LogError(kLogToFile, L"Cannot parse %llu for GetClusterCount\r\n", record);
      },
      [&] {
    *metadataClusters += Clusters(reader.metadataRuns());
    *dataClusters += Clusters(reader.dataRuns());
  });
}

std::uint64_t GetCountForBlockBitmap(const CChunkBitmap& bitmap, newNTFS& reader, NtfsRunCounter counter,
                                     std::uint32_t shift) {
  std::uint64_t sum = 0;
  ForEachRecordOfFile(
      reader,
      [](unsigned long long record) {
        CLogManager::GetInstance().LogError(kLogToFile, L"Cannot parse %llu for GetCountForBlockBitmap\r\n", record);
      },
      [&] {
    // The run lists are fetched from the reader again at each visit, since they belong to
    // whichever record was parsed last.
    sum += counter(reader.metadataRuns(), bitmap, shift);
    sum += counter(reader.dataRuns(), bitmap, shift);
  });
  return sum;
}

// Here one bit covers 1 << shift clusters. A run is split into its first block, its last block and
// the whole blocks between. With shift 4, 40 clusters at 10 end at 49, in blocks 0 to 3: 6 from
// block 0, 2 from block 3 and 32 from blocks 1 and 2, if all are set.
std::uint64_t CountClustersInBlockBitmap(const std::vector<NtfsRun>& runs, const CChunkBitmap& blockBitmap,
                                         std::uint32_t shift) {
  std::uint64_t count = 0;
  for (const NtfsRun& run : runs) {
    if (run.lcn < 0 || run.clusters <= 0) continue;
    const std::int64_t last = run.lcn + run.clusters - 1;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so this case is answered without
    // a shift: all clusters fall in block 0.
    if (shift >= 64) {
      if (blockBitmap.CountRange(0, 1) != 0) count += static_cast<std::uint64_t>(run.clusters);
      continue;
    }
    const auto set = [&](std::int64_t block) { return blockBitmap.CountRange(block, block + 1) != 0; };
    const std::int64_t firstBlock = run.lcn >> shift;
    const std::int64_t lastBlock = last >> shift;
    // A run inside one block must stop here, or the first-block and last-block steps would both
    // count it: 4 clusters at 3 with shift 4 would give 13 + 7 instead of 4.
    if (firstBlock == lastBlock) {
      if (set(firstBlock)) count += static_cast<std::uint64_t>(run.clusters);
      continue;
    }
    if (set(firstBlock)) count += static_cast<std::uint64_t>(((firstBlock + 1) << shift) - run.lcn);
    if (set(lastBlock)) count += static_cast<std::uint64_t>(last - (lastBlock << shift) + 1);
    // The end is exclusive, so lastBlock, counted above, is left out; for neighbouring blocks the
    // range is empty.
    count += static_cast<std::uint64_t>(blockBitmap.CountRange(firstBlock + 1, lastBlock)) << shift;
  }
  return count;
}

// The opposite scale to CountClustersInBlockBitmap: one cluster covers 1 << shift bits. With shift
// 3, 2 clusters at 5 cover bits 40 to 55.
std::uint64_t CountUnitsInBitmap(const std::vector<NtfsRun>& runs, const CChunkBitmap& bitmap, std::uint32_t shift) {
  std::uint64_t count = 0;
  for (const NtfsRun& run : runs) {
    if (run.lcn < 0 || run.clusters <= 0) continue;
    if (shift >= 63) continue;
    // The highest cluster number that can be shifted left without overflowing; a run starting
    // above it is skipped.
    const std::int64_t limit = INT64_MAX >> shift;
    if (run.lcn > limit) continue;
    const std::int64_t start = run.lcn << shift;
    // A run that starts below the limit but ends above it is cut at INT64_MAX, as shifting its end
    // would overflow.
    const std::int64_t end = run.lcn + run.clusters > limit ? INT64_MAX : (run.lcn + run.clusters) << shift;
    count += static_cast<std::uint64_t>(bitmap.CountRange(start, end));
  }
  return count;
}

bool GetFileNameForRecord(newNTFS& reader, std::u16string* name) {
  CLogManager& log = CLogManager::GetInstance();
  name->clear();
  if (reader.hasFileName()) {
    *name = reader.FileNameText();
    if (!name->empty()) return true;
  }
  // Saved before any other parse, because the reader holds one record and the number is needed to
  // bring this one back.
  const std::int64_t remembered = reader.currentRecordNumber();
  // Parses the remembered record again; `second` picks the text of the extension-entry path.
  const auto restore = [&](bool second) {
    if (reader.ParseMftRecord(remembered, false)) return true;
    const auto number = static_cast<unsigned long long>(remembered);
    if (second)
      log.LogError(kLogToFile, L"Cannot restore2 parse %llu for GetFileNameForRecord\r\n", number);
    else
      log.LogError(kLogToFile, L"Cannot restore parse %llu for GetFileNameForRecord\r\n", number);
    return false;
  };
  // A non-zero base means the current record is itself an extension. The answer then rests on the
  // base alone; the extension entries are not tried.
  if (const std::uint64_t base = reader.currentBaseRecord(); base != 0) {
    if (!reader.ParseMftRecord(static_cast<std::int64_t>(base), false)) {
      log.LogError(kLogToFile, L"Cannot parse %llu for GetFileNameForRecord\r\n", static_cast<unsigned long long>(base));
      // The failed parse left a zeroed current record, so the old one is parsed again even though
      // the result is false either way.
      restore(false);
      return false;
    }
    *name = reader.FileNameText();
    if (!restore(false)) return false;
    return !name->empty();
  }
  const std::vector<NtfsListEntry>& entries = reader.extensionEntries();
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [](const NtfsListEntry& e) { return e.Type() == ntfs::kAttributeFileName; });
  if (entry == entries.end()) return false;
  // Taken out before the parse, which replaces the list that `entries` and `entry` refer to.
  const std::uint64_t record = entry->RecordNumber();
  if (!reader.ParseMftRecord(static_cast<std::int64_t>(record), false)) {
    log.LogError(kLogToFile, L"Cannot parse2 %llu for GetFileNameForRecord\r\n", static_cast<unsigned long long>(record));
    restore(true);
    return false;
  }
  *name = reader.FileNameText();
  if (!restore(true)) return false;
  return !name->empty();
}
