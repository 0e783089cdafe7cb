// ChangeDetectionRequest: one volume pass's change detection. FileSystemDelta walks the snapshot's MFT
// and decides for every record whether its clusters are sent (include bitmap), ignored (ignore
// bitmap) or left out, from its LSN against the previous backup's, the ignore rules and the fixed
// rules for NTFS metadata, indexes, registry hives and system names; it queues the new LSNs and
// writes every decision to the block file lists. Runs on the transmitter's thread; the request refers
// to the LSN files, the writer helper and the stop event, which its owner keeps alive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/change_detection/file_rules.h"
#include "agent/transfer/control_files/binary_file.h"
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
// Opens a snapshot path (backup semantics, reparse points not followed) and describes it: 0 or the
// Win32 error of the open (2 or 3 for a missing path).
using SnapshotFileOpener = std::function<std::uint32_t(const std::wstring& path, SnapshotFileInfo* info)>;

struct ChangeDetectionRequest {
  ChangeDetectionRequest(std::wstring volumeObjectName, std::string volumeUuid, CLsnFile& previousLsn,
                         CLsnFile& newLsn, const writer_parser::CWriterHelper* writerHelper, IgnorePatterns patterns,
                         bool transmitVolume, const winsim::Event* stop);
  // Takes over the texts and the pattern list; copies the references, the flag and the stop event.
  ChangeDetectionRequest(ChangeDetectionRequest&& other) noexcept;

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
  // How the forced-files pass opens snapshot paths; unset: every open fails as not found.
  SnapshotFileOpener openSnapshotFile;
  // Called after each record the walk decided (tests set the stop event from it).
  std::function<void(std::int64_t record)> afterRecord;

 private:
  void HandleUnusedRecord(std::int64_t record, CFileList* skipped);
};
