/*
 * Walks the MFT record by record and sorts each record's clusters into sent, ignored or left out.
 * The reader holds one current record: ParseMftRecord sets it, and the helpers after it read from
 * it, so their order matters. The first matching row of the if-chain decides, after the
 * forced-files pass has claimed its records in `handled`. LSNs collect in a queue that AddLsn
 * flushes when full and the walk flushes at its end, also after a stop.
 */
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "agent/change_detection/change_detection_request.h"
#include "agent/change_detection/record_facts.h"
#include "agent/volume_model/block_file_list.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"

namespace {

using record_facts::BytesInUse;
using record_facts::IsResident;


double CpuSeconds() {
  // Counts user and system time of the whole process, so work done by other threads during the
  // pass is included.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU time since construction, reported with 6 decimal places.
class PassTimer {
 public:
  PassTimer() : wall_(std::chrono::steady_clock::now()), cpu_(CpuSeconds()) {}
  std::string Report() const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    char text[96];
    std::snprintf(text, sizeof text, "wall %.6f s, cpu %.6f s", wall, CpuSeconds() - cpu_);
    return text;
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// The in-use records that could not be read or parsed, reported once per pass.
class UnreadableRecords {
 public:
  void Add(std::int64_t record) {
    // Keeps the text short however many records fail: with 10 failures the first 8 numbers are
    // listed, the count says 10 and Report adds ", ...".
    if (count_ < 8) first_ += (count_ ? L", " : L"") + std::to_wstring(record);
    ++count_;
  }
  void Report(const std::string& uuid) const {
    if (count_ == 0) return;
    CLogManager::GetInstance().LogWarning(
        kLogToFile, L"%S: %llu in-use MFT records could not be read; their data is not in this backup (records %s%s)\r\n",
        uuid, static_cast<unsigned long long>(count_), first_, std::wstring(count_ > 8 ? L", ..." : L""));
  }

 private:
  std::uint64_t count_ = 0;
  std::wstring first_;
};

}  // namespace

// The LSN files are held by reference, and the writer helper and stop event by pointer, so they
// have to outlive the request. `agentFolder` starts empty and must be set before
// DetectChangedBlocks runs Zirovad.
ChangeDetectionRequest::ChangeDetectionRequest(std::wstring volumeObjectName_, std::string volumeUuid_,
                                               CLsnFile& previousLsn_, CLsnFile& newLsn_,
                                               const writer_parser::CWriterHelper* writerHelper_,
                                               IgnorePatterns patterns_, bool transmitVolume_,
                                               const winsim::Event* stop_)
    : volumeObjectName(std::move(volumeObjectName_)),
      volumeUuid(std::move(volumeUuid_)),
      previousLsn(previousLsn_),
      newLsn(newLsn_),
      writerHelper(writerHelper_),
      patterns(std::move(patterns_)),
      transmitVolume(transmitVolume_),
      stop(stop_) {}

ChangeDetectionRequest::ChangeDetectionRequest(ChangeDetectionRequest&& other) noexcept
    : volumeObjectName(std::move(other.volumeObjectName)),
      volumeUuid(std::move(other.volumeUuid)),
      previousLsn(other.previousLsn),
      newLsn(other.newLsn),
      writerHelper(other.writerHelper),
      patterns(std::move(other.patterns)),
      transmitVolume(other.transmitVolume),
      stop(other.stop),
      agentFolder(std::move(other.agentFolder)),
      openSnapshotFile(std::move(other.openSnapshotFile)),
      afterRecord(std::move(other.afterRecord)) {}

bool ChangeDetectionRequest::StopRequested() const {
  // A wait of 0 only polls. A stop is asked for again after the walk has ended on it, so the event
  // has to stay signalled once set. Without an event the request never stops.
  return stop != nullptr && stop->Wait(0) == winsim::kWaitObject0;
}

bool ChangeDetectionRequest::MatchesIgnoreRule(newNTFS& reader, const std::u16string* name) const {
  if (patterns.empty()) return false;
  std::u16string fetched;
  // Without a usable name from the caller, the reader's current record is asked; a record that has
  // no name matches no rule.
  if (name == nullptr || name->empty()) {
    if (!GetFileNameForRecord(reader, &fetched)) return false;
    name = &fetched;
  }
  return FindIgnoreMatch(patterns, *name) != nullptr;
}

bool ChangeDetectionRequest::AddLsn(std::int64_t record, std::int64_t lsn) {
  // Having nowhere to store LSNs is not a failure: the walk goes on and still fills the bitmaps.
  if (!transmitVolume || !newLsn.isOpen()) return true;
  bool full = false;
  if (!newLsn.QueueRecord(record, lsn, full)) {
    // Read before SetFailed, so that only the first failure of the file is logged and later ones
    // just return false.
    const bool wasFailed = newLsn.failed();
    newLsn.SetFailed();
    if (!wasFailed)
      CLogManager::GetInstance().LogError(kLogToFile, L"Failed to add new LSN in write queue. (0x%08lx)\r\n",
                                          static_cast<unsigned long>(newLsn.lastError()));
    return false;
  }
  // A full queue is written out at once to make room for the next record, so a flush error can
  // surface here as well.
  return !full || FlushLsnQueue();
}

bool ChangeDetectionRequest::FlushLsnQueue() {
  if (!transmitVolume || !newLsn.isOpen()) return true;
  CLogManager& log = CLogManager::GetInstance();
  const bool wasFailed = newLsn.failed();
  // BeginFlush and CompleteFlush run back to back, so the queue is either written on return or the
  // file is marked failed.
  if (!newLsn.BeginFlush()) {
    newLsn.SetFailed();
    if (!wasFailed)
      log.LogError(kLogToFile, L"Failed to begin flush write queue. (0x%08lx)\r\n",
                   static_cast<unsigned long>(newLsn.lastError()));
    return false;
  }
  if (!newLsn.CompleteFlush(nullptr, nullptr)) {
    newLsn.SetFailed();
    if (!wasFailed)
      log.LogError(kLogToFile, L"Failed to flush write queue. (0x%08lx)\r\n",
                   static_cast<unsigned long>(newLsn.lastError()));
    return false;
  }
  return true;
}

void ChangeDetectionRequest::HandleUnusedRecord(std::int64_t record, CFileList* skipped) {
  const char* reason = "unused";
  if (transmitVolume) {
    // With a previous LSN of 5000 the record held a file at the last backup: 0 is queued and the
    // reason is "deleted". With a previous LSN of 0 nothing is queued and it stays "unused". If
    // the old value cannot be read, 0 is queued to be sure.
    CLSN previous;
    if (previousLsn.isOpen() && previousLsn.ReadRecord(record, previous)) {
      if (previous.value != 0) {
        reason = "deleted";
        AddLsn(record, 0);
      }
    } else {
      AddLsn(record, 0);
    }
  }
  WriteFileListReason(skipped, reason, record);
}

bool ChangeDetectionRequest::FileSystemDelta(CChunkBitmap* include, CChunkBitmap* ignore, newNTFS& reader,
                                             const ChangeDetectionLists& lists) {
  CLogManager& log = CLogManager::GetInstance();
  std::unique_ptr<CChunkBitmap> mftBitmap;
  const bool haveMftBitmap = reader.LoadMftBitmap(&mftBitmap) == 1;
  if (haveMftBitmap)
    log.LogInfo(kLogToFile, L"MFT bitmap loaded successfully, size: %lld \r\n",
                static_cast<long long>(mftBitmap->GetSize() / 8));
  else
    log.LogInfo(kLogToFile, L"Couldn't load MFT bitmap \r\n");
  // GetSize counts bits, hence the division. Without an MFT bitmap the size comes from the record
  // count: 1001 records need 126 bytes.
  const std::int64_t bitmapBytes = mftBitmap ? mftBitmap->GetSize() / 8 : static_cast<std::int64_t>((reader.recordCount() + 7) / 8);
  CChunkBitmap handled(bitmapBytes, false);

  // Has to run before the walk, which skips each record marked in `handled`; otherwise the general
  // rules would decide those records a second time.
  if (!ForceWriterFiles(include, ignore, &handled, reader, lists)) return false;

  const std::uint64_t cluster = reader.volumeData().BytesPerCluster;
  // Turns cluster counts into the sizes shown in the lists: 3 clusters of 4096 bytes are 12288.
  const auto bytes = [cluster](std::uint64_t clusters) { return static_cast<std::int64_t>(clusters * cluster); };
  // When false, row 7 is never taken, so no record is left out for an unchanged LSN.
  const bool previousUsable = transmitVolume && previousLsn.isOpen();
  UnreadableRecords unreadable;
  PassTimer timer;
  const auto count = static_cast<std::int64_t>(reader.recordCount());
  for (std::int64_t r = 0; r < count; ++r) {
    if (StopRequested()) break;
    // The bitmap may hold fewer bits than there are records; a record beyond its end counts as not
    // handled. The MFT bitmap below is bounded in the same way, and records past its end are
    // parsed.
    if (r < handled.GetSize() && handled.Get(r)) continue;
    if (mftBitmap && r < mftBitmap->GetSize() && !mftBitmap->Get(r)) {  // row 1
      HandleUnusedRecord(r, lists.skipped);
    } else if (reader.ParseMftRecord(r, true) != 1) {  // row 2
      // Only the MFT bitmap proves that a record is in use. Without it, a record that does not
      // parse may simply be free, so it is not reported as lost data.
      if (haveMftBitmap) unreadable.Add(r);
      // Queues 0 rather than a real LSN, since nothing of this record was read or sent.
      if (!AddLsn(r, 0)) return false;
      WriteFileListReason(lists.skipped, "cleared", r);
    } else if (IsResident(reader)) {  // row 3
      // Resident data lies inside the MFT record, so there are no clusters of its own to mark.
      WriteFileListEntry(lists.skipped, "resident", r, nullptr, reader, BytesInUse(reader));
    } else if (reader.indexFlag() != 0) {  // row 4
      std::uint64_t meta = 0, data = 0;
      // The first bitmap takes the metadata clusters and the second the data clusters; passing
      // `include` twice sends both. Index records are sent in each pass, with no LSN compared or
      // queued.
      SolveVolumeBitmap(include, include, &meta, &data, reader);
      WriteFileListEntry(lists.staged, "index", r, nullptr, reader, bytes(meta + data));
    } else if (r == 8) {  // row 5: $BadClus, its data is the bad clusters
      std::u16string name;
      GetFileNameForRecord(reader, &name);
      WriteFileListReason(lists.skipped, "badclusters", r);
      std::uint64_t meta = 0, data = 0;
      // With null for the data bitmap, the bad clusters are marked nowhere and only the metadata
      // is sent.
      SolveVolumeBitmap(include, nullptr, &meta, &data, reader);
      WriteFileListEntry(lists.staged, "metadata", r, &name, reader, bytes(meta));
    } else {
      // The name, LSN and base-record facts first: the cluster walk leaves an extension record current.
      std::u16string name;
      const bool named = GetFileNameForRecord(reader, &name);
      const std::int64_t lsn = record_facts::Lsn(reader);
      // A base reference of 0 means the record is itself the base record; an extension record
      // refers to another one.
      const bool baseRecord = reader.currentBaseRecord() == 0;
      const std::uint32_t attributes = record_facts::Attributes(reader);
      const auto applyRule = [&] {
        std::uint64_t meta = 0, data = 0;
        // Only the data of an ignored file is left out. Its metadata clusters are still sent, and
        // no LSN is queued for content that was not sent.
        SolveVolumeBitmap(include, ignore, &meta, &data, reader);
        WriteFileListEntry(lists.ignored, "rule", r, &name, reader, bytes(data));
        WriteFileListEntry(lists.staged, "metadata", r, &name, reader, bytes(meta));
      };
      const auto includeAll = [&](CFileList* list, const char* reason) {
        std::uint64_t meta = 0, data = 0;
        SolveVolumeBitmap(include, include, &meta, &data, reader);
        WriteFileListEntry(list, reason, r, &name, reader, bytes(meta + data));
      };
      // The first 27 records are sent whatever their LSN says; only an ignore rule can hold back
      // their data.
      if (r <= 26) {  // row 6
        if (named && MatchesIgnoreRule(reader, &name))
          applyRule();
        else
          includeAll(lists.staged, "protect");
      } else if (previousUsable && previousLsn.MatchesRecord(r, lsn)) {  // row 7
        // For registry and system files an unchanged LSN is not taken as proof of unchanged data,
        // so they are sent anyway.
        if (baseRecord && named && (IsSystemFileName(name, static_cast<std::uint64_t>(r), attributes) ||
                                    PassesRegistryTest(name))) {
          includeAll(lists.staged, "filesystem");
        } else if (lists.skipped != nullptr && lists.skipped->isOpen()) {
          // No bitmap is touched for an unchanged record. Its clusters are counted only for the
          // list entry, so the count is saved when the list is not open.
          std::uint64_t meta = 0, data = 0;
          GetClusterCount(reader, &meta, &data);
          WriteFileListEntry(lists.skipped, "lsn", r, &name, reader, bytes(meta + data));
        }
      } else if (named && MatchesIgnoreRule(reader, &name)) {  // row 8
        applyRule();
      } else {
        // Previous LSN 700, now 900: 900 is queued and all clusters are sent. If queueing fails,
        // the walk ends with false at once, and DetectChangedBlocks returns no bitmap unless a
        // stop is pending.
        if (!AddLsn(r, lsn)) return false;
        includeAll(lists.staged, "lsn");
      }
    }
    // Not reached for records that the forced-files pass has handled, as the loop skips those at
    // its top.
    if (afterRecord) afterRecord(r);
  }
  unreadable.Report(volumeUuid);
  // Writes what is left in the queue since the last full flush; after a stop this keeps the LSNs
  // gathered so far.
  if (!FlushLsnQueue()) return false;
  log.LogInfo(kLogToFile, L"Parsing filesystem time: %S \r\n", timer.Report());
  return true;
}
