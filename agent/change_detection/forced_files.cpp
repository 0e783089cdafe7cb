/*
 * Forces files named by snapshot writers into a volume's backup even when their LSN did not move.
 * Each path is rewritten from its mount point to the snapshot and opened for its file index, and
 * the index gives the MFT record to parse. Name, LSN and clusters are then read from the reader's
 * current record, so parsing comes before all of them. A decided record gets its bit in `handled`;
 * skipped files leave theirs clear.
 */
#include <cwctype>

#include "agent/change_detection/change_detection_request.h"
#include "agent/change_detection/record_facts.h"
#include "agent/snapshots/writer_helper.h"
#include "agent/volume_model/block_file_list.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/storage/file_attributes.h"
#include "winsim/storage/storage_handle.h"

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;

// Converts to UTF-16 by hand because wchar_t may hold a whole code point. U+1F600 gives v = 0xF600
// and the pair 0xD83D, 0xDE00. A path that ends in a separator gives an empty name.
std::u16string LastComponent(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  std::u16string out;
  for (wchar_t c : name) {
    if (static_cast<std::uint32_t>(c) >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

bool PrefixNoCase(const std::wstring& path, const std::wstring& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(path[i]) != std::towlower(prefix[i])) return false;
  return true;
}

std::wstring WithoutTrailingBackslash(std::wstring text) {
  if (!text.empty() && text.back() == L'\\') text.pop_back();
  return text;
}

}  // namespace

// Returns 0 or the Win32 error. `opened` tells a failed open from a failed query, and `info` is
// filled only when 0 is returned.
std::uint32_t OpenSnapshotFile(const std::wstring& path, SnapshotFileInfo* info, bool* opened) {
  *opened = false;
  winsim::StorageHandle file;
  // Backup semantics lets a folder be opened too; the reparse flag opens a link itself, not its
  // target.
  if (const winsim::WinError error =
          winsim::CreateFileW(path, winsim::kGenericRead, winsim::kFileShareRead | winsim::kFileShareWrite,
                              winsim::kOpenExisting, winsim::kFileFlagBackupSemantics | winsim::kFileFlagOpenReparsePoint,
                              &file);
      error != winsim::kErrorSuccess)
    return error;
  *opened = true;
  winsim::ByHandleFileInformation facts;
  const winsim::WinError error = winsim::GetFileInformationByHandle(file, &facts);
  winsim::CloseHandle(file);
  if (error != winsim::kErrorSuccess) return error;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  info->fileIndex = std::uint64_t{facts.fileIndexHigh} << 32 | facts.fileIndexLow;
  info->attributes = facts.fileAttributes;
  info->size = std::uint64_t{facts.fileSizeHigh} << 32 | facts.fileSizeLow;
  info->directory = (facts.fileAttributes & winsim::kFileAttributeDirectory) != 0;
  return 0;
}

// False comes only from a failed AddLsn. No helper, no files for this volume and a stop all return
// true.
bool ChangeDetectionRequest::ForceWriterFiles(CChunkBitmap* include, CChunkBitmap* ignore, CChunkBitmap* handled,
                                              newNTFS& reader, const ChangeDetectionLists& lists) {
  if (writerHelper == nullptr) return true;
  const auto& byVolume = writerHelper->filesByVolume();
  auto volume = byVolume.find(WithoutTrailingBackslash(volumeObjectName));
  if (volume == byVolume.end()) volume = byVolume.find(Utf8ToWide(ValidUtf8Copy(volumeUuid)));
  if (volume == byVolume.end()) return true;
  CLogManager& log = CLogManager::GetInstance();
  const std::uint64_t cluster = reader.volumeData().BytesPerCluster;
  const auto bytes = [cluster](std::uint64_t clusters) { return static_cast<std::int64_t>(clusters * cluster); };
  for (const auto& [mountPoint, files] : volume->second) {
    if (StopRequested()) break;
    const auto snapshot = writerHelper->snapshotByMountPoint().find(mountPoint);
    for (const std::wstring& original : files) {
      if (StopRequested()) break;
      std::wstring path = original;
      if (snapshot != writerHelper->snapshotByMountPoint().end() && PrefixNoCase(path, mountPoint))
        path = snapshot->second + path.substr(mountPoint.size());
      SnapshotFileInfo info;
      bool opened = false;
      const std::uint32_t error = (openSnapshotFile ? openSnapshotFile : OpenSnapshotFile)(path, &info, &opened);
      if (error != 0) {
        // A path that is not there (the open says so) is skipped without a word.
        if (opened)
          log.LogWarning(kLogToFile,
                         L"Warning: Failed to get file information to force a block scan for changes: %s (0x%08lx) \r\n",
                         path, static_cast<unsigned long>(error));
        else if (error != kErrorFileNotFound && error != kErrorPathNotFound)
          log.LogWarning(kLogToFile, L"Warning: Failed to open file to force a block scan for changes: %s (0x%08lx) \r\n",
                         path, static_cast<unsigned long>(error));
        continue;
      }
      if (info.directory) continue;
      // The low 48 bits are the record number and the upper 16 its sequence number:
      // 0x000500000000002A is record 42.
      const auto r = static_cast<std::int64_t>(info.fileIndex & 0x0000FFFFFFFFFFFFull);
      const std::u16string name = LastComponent(path);
      if (reader.ParseMftRecord(r, false) != 1) {
        log.LogInfo(kLogToFile, L"%s isn't in the snapshot \r\n", Utf16ToWideReplacing(name));
        WriteFileListEntry(lists.skipped, "not found", r, &name, reader, static_cast<std::int64_t>(info.size));
        WriteFileListEntry(lists.userFiles, "not found", r, &name, reader, static_cast<std::int64_t>(info.size));
        continue;
      }
      // A resident file has no clusters to mark, so it is only listed.
      if (record_facts::IsResident(reader)) {
        const std::int64_t inUse = record_facts::BytesInUse(reader);
        WriteFileListEntry(lists.skipped, "resident", r, &name, reader, inUse);
        WriteFileListEntry(lists.userFiles, "resident", r, &name, reader, inUse);
        continue;
      }
      std::u16string recordName;
      if (!GetFileNameForRecord(reader, &recordName)) recordName = name;
      const std::int64_t lsn = record_facts::Lsn(reader);
      if (FindIgnoreMatch(patterns, recordName) != nullptr) {
        std::uint64_t meta = 0, data = 0;
        // Metadata clusters still go to `include`; only the data goes to `ignore`. No LSN is
        // queued for such a file.
        SolveVolumeBitmap(include, ignore, &meta, &data, reader);
        WriteFileListEntry(lists.ignored, "rule", r, &recordName, reader, bytes(data));
        WriteFileListEntry(lists.userFiles, "ignore rule", r, &recordName, reader, bytes(data));
        WriteFileListEntry(lists.staged, "metadata", r, &recordName, reader, bytes(meta));
        WriteFileListEntry(lists.userFiles, "metadata", r, &recordName, reader, bytes(meta));
      } else {
        if (!AddLsn(r, lsn)) return false;
        WriteFileListEntry(lists.staged, "writer", r, &recordName, reader, static_cast<std::int64_t>(info.size));
        WriteFileListEntry(lists.userFiles, "writer", r, &recordName, reader, static_cast<std::int64_t>(info.size));
        std::uint64_t meta = 0, data = 0;
        // Both targets are `include`, so data and metadata are sent alike. The counts go unused,
        // since the list lines above carry the file size.
        SolveVolumeBitmap(include, include, &meta, &data, reader);
      }
      // A record number past the bitmap's end is left unmarked rather than written out of bounds.
      if (r < handled->GetSize()) handled->BitmapSet(r);
    }
  }
  return true;
}
