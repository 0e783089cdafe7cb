/*
 * Writes the text lists that tie a volume's MFT records to byte counts and reasons. OpenFileList
 * opens a list only when it is wanted, and the line writers return at once on a null or closed
 * one, so callers need not check whether a list is in use. PopulateBlockFileLists walks the MFT
 * after a transfer and measures each file's clusters against the planned and transmitted block
 * bitmaps, in units chosen by BlockListUnitsFor.
 */
#include "agent/volume_model/block_file_list.h"

#include <bit>
#include <filesystem>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"

// Closes first, so one object can be opened again on another path. Binary mode keeps the written
// CR LF as it is. If the byte-order mark cannot be written, the list is closed again and the
// result is false.
bool CFileList::Open(const std::wstring& path, bool byteOrderMark) {
  Close();
  out_.open(std::filesystem::path(path), std::ios::out | std::ios::binary | std::ios::trunc);
  if (out_.is_open() && byteOrderMark && !out_.write("\xEF\xBB\xBF", 3).flush()) Close();
  return out_.is_open();
}

void CFileList::Close() {
  if (out_.is_open()) out_.close();
  // Drops error bits left by a failed open, write or close, which would otherwise stay with the
  // reused stream.
  out_.clear();
}

void CFileList::WriteLine(std::wstring_view line) {
  if (!out_.is_open()) return;
  const std::string bytes = WideToUtf8(line);
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out_.write("\r\n", 2);
  out_.flush();
}

std::string BlockFileListVolumeId(const std::string& volumeUuid) {
  std::string id = volumeUuid;
  const std::size_t open = volumeUuid.find('{');
  if (open != std::string::npos) {
    const std::size_t close = volumeUuid.find('}', open + 1);
    // Without a closing brace the rest of the text is taken. "x{ab-cd}y" has its braces at 1 and
    // 7, so 5 characters are copied and the id becomes "ab_cd".
    id = volumeUuid.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  for (char& c : id)
    if (c == '-') c = '_';
  return id;
}

// No separator is put between folder and id, so `folder` must end with its own.
std::wstring BlockFileListPath(const std::wstring& folder, const std::string& volumeUuid, const wchar_t* suffix) {
  return folder + Utf8ToWide(ValidUtf8Copy(BlockFileListVolumeId(volumeUuid))) + suffix;
}

bool FileListWanted(const CConfigFile& config, const char* key) { return config.GetValue(key) == "true"; }

void OpenFileList(bool wanted, const std::wstring& folder, const std::string& volumeUuid, const wchar_t* suffix,
                  CFileList* list, bool byteOrderMark) {
  // The result is not needed: a list that fails to open stays closed and its lines are skipped.
  // `list` must not be null when `wanted` is set.
  if (wanted) list->Open(BlockFileListPath(folder, volumeUuid, suffix), byteOrderMark);
}

namespace {

std::wstring Field(std::int64_t number) { return std::to_wstring(number); }
std::wstring Reason(const char* reason) { return Utf8ToWide(ValidUtf8Copy(reason)); }

}  // namespace

void WriteFileListLine(CFileList* list, std::u16string_view name, std::int64_t record, std::uint64_t bytes) {
  if (list == nullptr || !list->isOpen() || bytes == 0) return;
  list->WriteLine(Field(record) + L":" + Utf16ToWideReplacing(name) + L":" + std::to_wstring(bytes) + L":");
}

// Without a given name, the name comes from the record the reader parsed last, so the reader must
// still stand on the record being reported.
void WriteFileListEntry(CFileList* list, const char* reason, std::int64_t record, const std::u16string* name,
                        const newNTFS& reader, std::int64_t size) {
  if (list == nullptr || !list->isOpen() || size == 0) return;
  std::wstring shown;
  if (name != nullptr && !name->empty())
    shown = Utf16ToWideReplacing(*name);
  else if (reader.hasFileName())
    shown = Utf16ToWideReplacing(reader.FileNameText());
  else
    shown = std::to_wstring(reader.currentBaseRecord()) + L"?";
  // A size of -1 keeps the line but leaves its field empty, whereas 0 has already dropped the
  // whole line above.
  list->WriteLine(Field(record) + L":" + Reason(reason) + L":" + shown + L":" + (size == -1 ? L"" : Field(size)) +
                  L":");
}

void WriteFileListReason(CFileList* list, const char* reason, std::int64_t record) {
  if (list == nullptr || !list->isOpen()) return;
  // The empty name and size fields keep the same four fields as WriteFileListEntry.
  list->WriteLine(Field(record) + L":" + Reason(reason) + L":::");
}

void WriteFileListText(CFileList* list, const char* reason, std::int64_t record, std::u16string_view text,
                       std::int64_t number) {
  if (list == nullptr || !list->isOpen() || number == 0) return;
  list->WriteLine(Field(record) + L":" + Reason(reason) + L":" + Utf16ToWideReplacing(text) + L":" + Field(number) +
                  L":");
}

// 4096-byte clusters with 65536-byte blocks give ratio 16, shift 4 and units of 4096 bytes;
// 131072-byte clusters give ratio 2, shift 1 and units of 65536. On false `units` is left
// untouched.
bool BlockListUnitsFor(std::uint32_t clusterSize, std::uint32_t blockSize, BlockListUnits* units) {
  if (clusterSize == 0 || blockSize == 0) return false;
  const bool clusterLarger = blockSize < clusterSize;
  const std::uint32_t large = clusterLarger ? clusterSize : blockSize;
  const std::uint32_t small = clusterLarger ? blockSize : clusterSize;
  // Must come before the division, which would hide a remainder: 10000 / 4096 gives 2 and would
  // pass as a power of two.
  if (large % small != 0) return false;
  const std::uint32_t ratio = large / small;
  if (!std::has_single_bit(ratio) || ratio > 128) return false;
  units->shift = static_cast<std::uint32_t>(std::countr_zero(ratio));
  units->clusterLarger = clusterLarger;
  units->unitBytes = small;
  return true;
}

void PopulateBlockFileLists(CFileList* intended, CFileList* transmitted, newNTFS& reader,
                            const CChunkBitmap& planned, const CChunkBitmap* transmittedBlocks,
                            const std::function<bool()>& cancelled, const std::wstring& baseName) {
  const bool wantIntended = intended != nullptr && intended->isOpen();
  // The transmitted list also needs its bitmap; without one only the intended list is written.
  const bool wantTransmitted = transmitted != nullptr && transmitted->isOpen() && transmittedBlocks != nullptr;
  if (!wantIntended && !wantTransmitted) return;
  CLogManager& log = CLogManager::GetInstance();
  const std::uint32_t cluster = reader.volumeData().BytesPerCluster;
  if (cluster == 0 || reader.recordCount() == 0) {
    log.LogWarning(kLogToFile, L"AsyncVolumeTransmitter::PopulateBlockFileLists: Invalid ntfs parser state. %s\r\n",
                   baseName);
    return;
  }
  BlockListUnits units;
  if (!BlockListUnitsFor(cluster, kTransferBlockSize, &units)) {
    log.LogWarning(kLogToFile, L"AsyncVolumeTransmitter::PopulateBlockFileLists: Invalid block/cluster ratio.\r\n");
    return;
  }
  const std::uint32_t shift = units.shift;
  // The counter must match the unit: blocks are counted when the cluster is larger, otherwise
  // clusters, and `unit` turns either count into bytes. Three 4096-byte clusters make 12288.
  const NtfsRunCounter counter = units.clusterLarger ? &CountUnitsInBitmap : &CountClustersInBlockBitmap;
  const std::uint64_t unit = units.unitBytes;
  for (std::uint64_t r = 0; r < reader.recordCount(); ++r) {
    // An empty `cancelled` means the walk cannot be cancelled. Lines already written stay in the
    // lists.
    if (cancelled && cancelled()) return;
    const auto record = static_cast<std::int64_t>(r);
    if (reader.ParseMftRecord(record, true) != 1 || reader.dataRuns().empty()) continue;
    std::u16string name;
    // The name is fetched before any counting moves the reader to other records, and both lists
    // use this copy. The fallback is plain ASCII, so its characters widen to UTF-16 one by one.
    if (!GetFileNameForRecord(reader, &name)) {
      const std::string base = std::to_string(reader.currentBaseRecord()) + "?";
      name.assign(base.begin(), base.end());
    }
    // Counting parses the extension records; the record is parsed again for the second count.
    if (wantIntended) WriteFileListLine(intended, name, record, GetCountForBlockBitmap(planned, reader, counter, shift) * unit);
    if (wantTransmitted) {
      // Needed only after the intended count, which may have left the reader on an extension
      // record. If parsing fails now, just the transmitted line of this record is left out.
      if (wantIntended && reader.ParseMftRecord(record, true) != 1) continue;
      WriteFileListLine(transmitted, name, record,
                        GetCountForBlockBitmap(*transmittedBlocks, reader, counter, shift) * unit);
    }
  }
}
