// ChangeDetectionRequest: one volume pass's change detection. DetectChangedBlocks turns one call's inputs
// into the clusters to send (Zirovad's changes when on and usable, else the NTFS delta) and the used ones;
// FileSystemDelta walks the MFT and decides from LSNs, ignore rules and fixed rules whether each record's
// clusters are sent, ignored or left out, queueing new LSNs and writing the block file lists. Runs on the
// transmitter's thread; the LSN files, writer helper, stop event, reader and lists stay the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

// The block file lists change detection writes its decisions to; each may be null or closed.
struct ChangeDetectionLists {
  CFileList* skipped = nullptr;
  CFileList* staged = nullptr;
  CFileList* ignored = nullptr;
  CFileList* userFiles = nullptr;
};

// What one DetectChangedBlocks call works on besides the request's own volume, files and rules.
struct ChangeDetectionInputs {
  // Opened on the current snapshot; its cluster count sizes every bitmap.
  newNTFS& reader;
  // The volume's snapshot records, oldest first: the first is the one kept from the previous backup,
  // the last the current one.
  std::span<const SnapshotInfo> snapshots{};
  // The "ignorebitmap" control file, written here, and the "ignorebitmap_last" one, read here.
  std::wstring ignorePath{};
  std::wstring previousIgnorePath{};
  ChangeDetectionLists lists{};
  // How many numbered verification reports are kept.
  int reportsToKeep = 5;
  bool useZirovad = false;
  // Runs the verification tool over Zirovad's answer; its result is only logged.
  bool verifyZirovad = false;
  // Asks for the used-cluster bitmap.
  bool wantUsed = false;
};

// What DetectChangedBlocks found; the bitmaps are the caller's.
struct ChangeDetectionResult {
  // False only when the NTFS delta failed without a stop; then neither bitmap is set.
  bool ok = false;
  // The cluster bitmap of what this backup sends.
  std::unique_ptr<CChunkBitmap> changed;
  // The used clusters less the ignored ones, when asked for, no stop was requested and the volume's
  // bitmap could be read.
  std::unique_ptr<CChunkBitmap> used;
};

struct ChangeDetectionRequest {
  ChangeDetectionRequest(std::wstring volumeObjectName, std::string volumeUuid, CLsnFile& previousLsn,
                         CLsnFile& newLsn, const writer_parser::CWriterHelper* writerHelper, IgnorePatterns patterns,
                         bool transmitVolume, const winsim::Event* stop);
  // Takes over the texts and the pattern list; copies the references, the flag and the stop event.
  ChangeDetectionRequest(ChangeDetectionRequest&& other) noexcept;

  // The cluster bitmap of what this backup sends: Zirovad's changes between the first and the last
  // snapshot with the clusters newly included since the previous backup, less the ignored ones; or
  // the NTFS delta's include bitmap whenever Zirovad is off, impossible or failed.
  ChangeDetectionResult DetectChangedBlocks(const ChangeDetectionInputs& inputs);

  // The walk over every MFT record (a stop ends it early and still flushes): false only when an LSN
  // could not be queued or the queue could not be flushed.
  bool FileSystemDelta(CChunkBitmap* include, CChunkBitmap* ignore, newNTFS& reader,
                       const ChangeDetectionLists& lists);
  // The forced-files pass over the writer helper's files of this volume; marks what it decided in
  // `handled`. False when an LSN could not be queued.
  bool ForceWriterFiles(CChunkBitmap* include, CChunkBitmap* ignore, CChunkBitmap* handled, newNTFS& reader,
                        const ChangeDetectionLists& lists);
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
