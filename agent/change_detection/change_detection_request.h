// ChangeDetectionRequest: one volume pass's change detection. FileSystemDelta walks the snapshot's MFT
// and decides for every record whether its clusters are sent (include bitmap), ignored (ignore
// bitmap) or left out, from its LSN against the previous backup's, the ignore rules and the fixed
// rules for NTFS metadata, indexes, registry hives and system names; it queues the new LSNs and
// writes every decision to the block file lists. Runs on the transmitter's thread; the request refers
// to the LSN files, the writer helper and the stop event, which its owner keeps alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/change_detection/file_rules.h"
#include "agent/volume_model/control_files/binary_file.h"
#include "common/snapshots/snapshot_listing.h"
#include "winsim/sync/sync.h"

class CChunkBitmap;
class CFileList;
class newNTFS;
namespace writer_parser {
class CWriterHelper;
}

// What an open of a file inside the snapshot tells of it (BY_HANDLE_FILE_INFORMATION's part).
struct SnapshotFileInfo {
  std::uint64_t fileIndex = 0;  // record number | sequence << 48
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  bool directory = false;
};
// Opens a snapshot path (for reading, read and write sharing, an existing file, backup semantics,
// reparse points not followed) and describes it: 0; or the Win32 error of the open (2 or 3 for a
// missing path) with `*opened` false, or of the file-information query with `*opened` true.
using SnapshotFileOpener = std::function<std::uint32_t(const std::wstring& path, SnapshotFileInfo* info, bool* opened)>;
// The opener over the storage layer's CreateFileW and GetFileInformationByHandle.
std::uint32_t OpenSnapshotFile(const std::wstring& path, SnapshotFileInfo* info, bool* opened);

struct ChangeDetectionRequest {
  ChangeDetectionRequest(std::wstring volumeObjectName, std::string volumeUuid, CLsnFile& previousLsn,
                         CLsnFile& newLsn, const writer_parser::CWriterHelper* writerHelper, IgnorePatterns patterns,
                         bool transmitVolume, const winsim::Event* stop);
  // Takes over the texts and the pattern list; copies the references, the flag and the stop event.
  ChangeDetectionRequest(ChangeDetectionRequest&& other) noexcept;

  // The cluster bitmap of what this backup sends: Zirovad's changes between the first and the last
  // snapshot with the clusters newly included since the previous backup, less the ignored ones; or
  // the NTFS delta's include bitmap whenever Zirovad is off, impossible or failed. False only when the
  // NTFS delta failed without a stop. `used` receives the used clusters less the ignored ones when
  // `wantUsed` is set and no stop was requested.
  bool DetectChangedBlocks(std::unique_ptr<CChunkBitmap>* result, std::unique_ptr<CChunkBitmap>* used,
                           const std::vector<SnapshotInfo>& snapshots, const std::wstring& ignorePath,
                           const std::wstring& previousIgnorePath, newNTFS& reader, CFileList* skipped,
                           CFileList* staged, CFileList* ignored, CFileList* userFiles, int reportsToKeep,
                           bool useZirovad, bool verifyZirovad, bool wantUsed);

  // The walk over every MFT record (a stop ends it early and still flushes): false only when an LSN
  // could not be queued or the queue could not be flushed.
  bool FileSystemDelta(CChunkBitmap* include, CChunkBitmap* ignore, newNTFS& reader, CFileList* skipped,
                       CFileList* staged, CFileList* ignored, CFileList* userFiles);
  // The forced-files pass over the writer helper's files of this volume; marks what it decided in
  // `handled`. False when an LSN could not be queued.
  bool ForceWriterFiles(CChunkBitmap* include, CChunkBitmap* ignore, CChunkBitmap* handled, newNTFS& reader,
                        CFileList* skipped, CFileList* staged, CFileList* ignored, CFileList* userFiles);
  // The first ignore pattern matching the current record's name (the given one, else the reader's).
  bool MatchesIgnoreRule(newNTFS& reader, const std::u16string* name) const;
  bool AddLsn(std::int64_t record, std::int64_t lsn);
  bool FlushLsnQueue();

  bool StopRequested() const;

  std::wstring volumeObjectName;
  std::string volumeUuid;
  CLsnFile& previousLsn;
  CLsnFile& newLsn;
  const writer_parser::CWriterHelper* writerHelper;
  IgnorePatterns patterns;
  bool transmitVolume;
  const winsim::Event* stop;
  // The agent folder with its separator: Zirovad's programs are started from it and its files lie in
  // it (Zirovad, started in the working directory, is given their names only).
  std::wstring agentFolder;
  // How the forced-files pass opens snapshot paths.
  SnapshotFileOpener openSnapshotFile = OpenSnapshotFile;
  // Called after each record the walk decided (tests set the stop event from it).
  std::function<void(std::int64_t record)> afterRecord;

 private:
  void HandleUnusedRecord(std::int64_t record, CFileList* skipped);
};
