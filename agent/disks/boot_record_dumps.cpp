// CBootRecordDumps::Create for the disk that holds a GPT system partition, and the dump files.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/disks/boot_records.h"
#include "agent/disks/physical_disk.h"
#include "agent/volume_model/unique_handle.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/file_operations.h"
#include "winsim/storage/volume_queries.h"

using winsim::storage::GetLe;

namespace {

// The first two values cap how much of each end of the disk is captured: 1 MiB at the head, 64 KiB
// at the tail.
constexpr std::int64_t kHeadCaptureSize = 1 << 20;
constexpr std::int64_t kTailCaptureSize = 65536;
constexpr std::uint32_t kCopyBlock = 65536;
// Sizes of the fixed part of the Windows drive layout answer and of one partition entry after it.
// Entry i starts at 48 + i * 144, so the third starts at byte 336.
constexpr std::size_t kLayoutHeader = 48, kLayoutEntry = 144;
// The EFI system partition and LDM metadata type GUIDs in their Windows memory layout.
constexpr std::uint8_t kEspType[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                       0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr std::uint8_t kLdmMetadataType[16] = {0xaa, 0xc8, 0x08, 0x58, 0x8f, 0x7e, 0xe0, 0x42,
                                               0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3};

// Closes the handle on every return path, and does nothing if the open failed. Keep it a local
// that is never copied, since each copy would close the same handle.
struct Handle {
  winsim::StorageHandle h;
  ~Handle() {
    if (h.valid()) winsim::CloseHandle(h);
  }
};

// Creates `name` in the module directory with `content` when no file is there.
void WriteFlagFile(const wchar_t* name, const char* content) {
  Handle file;
  const std::wstring path = GetModuleDirectory() + name;
  // Create-new fails when the file exists, so an earlier flag keeps its content and the failure is
  // silent.
  if (winsim::CreateFileW(path, winsim::kGenericWrite, winsim::kFileShareRead, winsim::kCreateNew, 0, &file.h) !=
      winsim::kErrorSuccess)
    return;
  std::uint32_t done = 0;
  // Writes one byte, so the content needs at least one character and anything after it is dropped.
  winsim::WriteFile(file.h, content, 1, &done);
}

std::vector<std::uint8_t> QueryLayout(const std::wstring& device) {
  volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(device);
  std::vector<std::uint8_t> layout(disk_manager::kLayoutQuerySize);
  std::uint32_t returned = 0;
  // Any failure, or an answer shorter than the header, becomes an empty vector, which the readers
  // of the layout take as no partitions.
  if (!handle.IsValid() ||
      winsim::DeviceIoControl(handle.get(), winsim::kIoctlDiskGetDriveLayoutEx, nullptr, 0, layout.data(),
                              disk_manager::kLayoutQuerySize, &returned) != winsim::kErrorSuccess ||
      returned < kLayoutHeader)
    return {};
  // Trimmed to the bytes returned, because the entry count is bounded by the vector's size.
  layout.resize(returned);
  return layout;
}

// The entries of a GPT layout that fit in the answer.
std::size_t LayoutCount(const std::vector<std::uint8_t>& layout) {
  if (layout.size() < kLayoutHeader || GetLe<std::uint32_t>(layout.data(), 0) != disk_manager::kPartitionStyleGpt)
    return 0;
  // The smaller of the stated count and the room for whole entries: a count of 128 in an answer of
  // 480 bytes gives (480 - 48) / 144 = 3. Loops bounded by this count stay inside the buffer.
  return std::min<std::size_t>(GetLe<std::uint32_t>(layout.data(), 4), (layout.size() - kLayoutHeader) / kLayoutEntry);
}

// A text of the system's (the OS name, a volume label) as one field of the comma-separated line
// file: its separators, the comma and the line ends, become blanks.
std::wstring AsField(std::wstring text) {
  for (wchar_t& ch : text)
    if (ch == L',' || ch == L'\r' || ch == L'\n') ch = L' ';
  return text;
}

// Formats a partition's GUID as a volume name without trailing backslash. The first three GUID
// fields are stored little-endian and the last eight bytes in order, so the bytes 28 73 2a c1
// print as c12a7328. The text is 48 characters long and fits the buffer.
std::wstring PartitionIdText(const std::uint8_t* id) {
  wchar_t text[64];
  std::swprintf(text, 64, L"\\\\?\\Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                GetLe<std::uint32_t>(id, 0), GetLe<std::uint16_t>(id, 4), GetLe<std::uint16_t>(id, 6), id[8], id[9],
                id[10], id[11], id[12], id[13], id[14], id[15]);
  return text;
}

// Copies the dump's area to its local file in 64 KiB blocks, as many as the length holds.
void CopyDump(const BootRecordDump& dump) {
  CLogManager& log = CLogManager::GetInstance();
  Handle source, local;
  winsim::WinError error = winsim::CreateFileW(dump.sourceDevice, winsim::kGenericRead,
                                               winsim::kFileShareRead | winsim::kFileShareWrite, winsim::kOpenExisting,
                                               0, &source.h);
  if (error != winsim::kErrorSuccess) {
    log.LogError(kLogToFile, L"Couldn't open file %s (0x%08lx) \r\n", dump.sourceDevice, error);
    return;
  }
  error = winsim::CreateFileW(dump.localPath, winsim::kGenericRead | winsim::kGenericWrite, winsim::kFileShareRead,
                              winsim::kOpenAlways, 0, &local.h);
  if (error != winsim::kErrorSuccess) {
    log.LogError(kLogToFile, L"Couldn't open file %s (0x%08lx) \r\n", dump.localPath, error);
    return;
  }
  // The source is a disk, which reads only into an area that starts on a sector.
  winsim::AlignedBuffer buffer(kCopyBlock);
  if (buffer.empty()) {
    log.LogError(kLogToFile, L"Couldn't read file %s (0x%08lx) \r\n", dump.sourceDevice, buffer.error());
    return;
  }
  winsim::WinError readError = winsim::kErrorSuccess, writeError = winsim::kErrorSuccess;
  bool readFailed = false, writeFailed = false;
  for (std::int64_t at = 0; at < dump.length; at += kCopyBlock) {
    // The last block takes what remains: a length of 98304 gives one block of 65536 and one of
    // 32768.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::int64_t>(kCopyBlock, dump.length - at));
    std::memset(buffer.data(), 0, kCopyBlock);
    std::uint32_t got = 0;
    const winsim::WinError r = winsim::ReadFileAt(source.h, static_cast<std::uint64_t>(dump.sourceOffset + dump.position + at),
                                                  buffer.data(), n, &got);
    // A short read counts as a failure even when the call succeeds, and is then reported as end of
    // file. Only the first error is kept for the log, and the loop goes on so that later blocks
    // are still copied.
    if (r != winsim::kErrorSuccess || got != n) {
      readFailed = true;
      if (readError == winsim::kErrorSuccess) readError = r != winsim::kErrorSuccess ? r : winsim::kErrorHandleEof;
    }
    std::uint32_t wrote = 0;
    // The position is set for each block instead of relying on the previous write, so a failed or
    // short block leaves a gap and does not shift the ones after it.
    winsim::WinError w = winsim::SetFilePointerEx(local.h, dump.position + at, winsim::kFileBegin, nullptr);
    if (w == winsim::kErrorSuccess && got > 0) w = winsim::WriteFile(local.h, buffer.data(), got, &wrote);
    if (w != winsim::kErrorSuccess || wrote != got) {
      writeFailed = true;
      if (writeError == winsim::kErrorSuccess) writeError = w != winsim::kErrorSuccess ? w : winsim::kErrorWriteFault;
    }
  }
  if (readFailed) log.LogError(kLogToFile, L"Couldn't read file %s (0x%08lx) \r\n", dump.sourceDevice, readError);
  if (writeFailed) log.LogError(kLogToFile, L"Couldn't write file %s (0x%08lx) \r\n", dump.localPath, writeError);
  // The file may have been there before and be longer, so its end is set to the dump's length.
  // This is also the size that WriteDumps compares.
  if (winsim::SetFilePointerEx(local.h, dump.length, winsim::kFileBegin, nullptr) == winsim::kErrorSuccess)
    winsim::SetEndOfFile(local.h);
}

// No value means the file could not be opened or sized, which differs from 0 for an existing empty
// file. Asking only for attributes and sharing reads and writes lets the query work while another
// handle has the file open.
std::optional<std::uint64_t> LocalFileSize(const std::wstring& path) {
  Handle file;
  if (winsim::CreateFileW(path, winsim::kFileReadAttributes, winsim::kFileShareRead | winsim::kFileShareWrite,
                          winsim::kOpenExisting, 0, &file.h) != winsim::kErrorSuccess)
    return std::nullopt;
  std::uint64_t size = 0;
  if (winsim::GetFileSizeEx(file.h, &size) != winsim::kErrorSuccess) return std::nullopt;
  return size;
}

void WriteDumps(const std::vector<BootRecordDump>& dumps) {
  CLogManager& log = CLogManager::GetInstance();
  for (const BootRecordDump& dump : dumps) {
    const std::optional<std::uint64_t> size = LocalFileSize(dump.localPath);
    // A file that already has the dump's full length is kept and not copied again; one that is
    // absent or of another size is written anew.
    if (size && *size == static_cast<std::uint64_t>(dump.length)) continue;
    log.LogRaw(kLogToFile, L"Writing dump: %s ", dump.localPath);
    CopyDump(dump);
    log.LogRaw(kLogToFile, L"OK \r\n");
  }
}

void WritePartitionTextFile(const std::wstring& path, const std::string& text) {
  CLogManager& log = CLogManager::GetInstance();
  Handle file;
  const winsim::WinError error = winsim::CreateFileW(path, winsim::kGenericRead | winsim::kGenericWrite,
                                                     winsim::kFileShareRead, winsim::kOpenAlways, 0, &file.h);
  if (error != winsim::kErrorSuccess) {
    log.LogError(kLogToFile, L"Couldn't open file %s (0x%08lx) \r\n", path, error);
    return;
  }
  std::uint32_t done = 0;
  winsim::WinError w = winsim::WriteFile(file.h, text.data(), static_cast<std::uint32_t>(text.size()), &done);
  // Opening keeps an older file's content. After the write the position is at the end of the new
  // text, so setting the end there cuts off what is left of a longer old text. This happens only
  // after a complete write.
  if (w == winsim::kErrorSuccess && done == text.size()) w = winsim::SetEndOfFile(file.h);
  if (w != winsim::kErrorSuccess || done != text.size())
    log.LogError(kLogToFile, L"Couldn't write file %s (0x%08lx) \r\n", path, w != winsim::kErrorSuccess ? w : winsim::kErrorWriteFault);
}

}  // namespace

std::string CBootRecordDumps::MakeQ(const std::string& bootId) {
  // Drops the 11 characters of the volume prefix and the closing brace, then turns dashes into
  // underscores: \\?\Volume{ab-cd} has 17 characters, so 5 are taken and give ab_cd. The id must
  // come without a trailing backslash; below 12 characters the length would wrap, so the result is
  // empty.
  if (bootId.size() < 12) return {};
  std::string q = bootId.substr(11, bootId.size() - 12);
  std::replace(q.begin(), q.end(), '-', '_');
  return q;
}

std::string CBootRecordDumps::MakePartitionText(const std::vector<std::uint8_t>& layout, const std::wstring& osName,
                                                std::uint32_t diskNumber, std::int64_t systemOffset,
                                                std::uint32_t sectorSize) {
  const std::size_t count = LayoutCount(layout);
  const std::wstring os = AsField(osName);
  // The first 32 bits of the disk's GUID. With no entries the layout may be an empty vector, so it
  // is not read.
  const std::uint32_t diskIdWord = count > 0 ? GetLe<std::uint32_t>(layout.data(), 8) : 0;
  std::wstring text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = layout.data() + kLayoutHeader + i * kLayoutEntry;
    const std::int64_t offset = GetLe<std::int64_t>(e, 8), length = GetLe<std::int64_t>(e, 16);
    // The partition counts as the system one by its EFI type or by starting at the given system
    // offset, so a system partition of another type is marked too.
    const bool system = std::equal(kEspType, kEspType + 16, e + 32) || offset == systemOffset;
    std::wstring name;
    if (system) {
      name = L"EFI system partition";
    } else {
      // The name field holds up to 36 UTF-16 units and has no NUL when full, hence the fixed
      // bound. Keeping only ASCII letters, digits and blanks also keeps commas and line ends out
      // of the field: "Data, (1)" becomes "Data 1".
      for (std::size_t c = 0; c < 36; ++c) {
        const wchar_t ch = GetLe<std::uint16_t>(e, 72 + 2 * c);
        if (ch == 0) break;
        if ((ch >= L'0' && ch <= L'9') || ch == L' ' || (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z'))
          name += ch;
      }
    }
    winsim::VolumeInformation info;
    std::wstring label;
    // GetVolumeInformationW needs the trailing backslash. When the query fails, as for a partition
    // without a mounted file system, the label field stays empty but its comma is still written,
    // so the columns do not shift.
    if (winsim::GetVolumeInformationW(PartitionIdText(e + 48) + L"\\", &info) == winsim::kErrorSuccess)
      label = AsField(info.label);
    const wchar_t* flag = system ? L"True" : L"False";
    // One line per partition: OS name, disk number, offset, length, the system flag twice, name,
    // label, sector size, disk id word and style. Offset and length are in bytes.
    text += os + L"," + std::to_wstring(diskNumber) + L"," + std::to_wstring(offset) + L"," + std::to_wstring(length) +
            L"," + flag + L"," + flag + L"," + name + L"," + label + L"," + std::to_wstring(sectorSize) + L"," +
            std::to_wstring(diskIdWord) + L",GPT\n";
  }
  return WideToUtf8(text);
}

std::uint64_t getVolumeFileSize(const std::wstring& objectName) {
  Handle volume;
  std::wstring name = objectName;
  // The backslash is removed so that the volume itself is opened and not its root directory.
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  const winsim::WinError error = winsim::CreateFileW(name, winsim::kGenericRead,
                                                     winsim::kFileShareRead | winsim::kFileShareWrite,
                                                     winsim::kOpenExisting, 0, &volume.h);
  if (error != winsim::kErrorSuccess) {
    CLogManager::GetInstance().LogVerbose(
        kLogToFile, L"`anonymous-namespace'::getVolumeFileSize: CreateFile failed for %s. (0x%08lx)\r\n", name, error);
    return 0;
  }
  winsim::NtfsVolumeDataBuffer data;
  if (winsim::QueryNtfsVolumeData(volume.h, &data) != winsim::kErrorSuccess) return 0;
  // The NTFS sector count leaves out the backup boot sector that follows the file system, so one
  // is added: 2047 sectors of 512 bytes give 2048 * 512 = 1048576. The 0 returned above means the
  // size is unknown.
  return (static_cast<std::uint64_t>(data.NumberSectors) + 1) * data.BytesPerSector;
}

std::optional<std::uint32_t> CBootRecordDumps::GetGptArrayCrc() const {
  // There is no patcher on a BIOS system or when patching failed, and so no checksum.
  if (!patcher_) return std::nullopt;
  return patcher_->GetCrc();
}

bool CBootRecordDumps::IsSendDumpsNext() const {
  // Needs transfer mode as well as the exact text "true" in the setting.
  return transfer_ && CConfigFile::GetInstance("default", "rezeze.cfg").GetValue(setting::kSendDumpsNext) == "true";
}

void CBootRecordDumps::EraseDumps() const {
  // The files are looked for first so that the log line appears only when there is something to
  // erase. Delete results are ignored, since one of the dumps may be absent.
  const bool any = std::any_of(dumps_.begin(), dumps_.end(),
                               [](const BootRecordDump& d) { return LocalFileSize(d.localPath).has_value(); });
  if (!any) return;
  CLogManager::GetInstance().LogRaw(kLogToFile, L"Erasing Dumps...\r\n");
  for (const BootRecordDump& dump : dumps_) winsim::DeleteFileW(dump.localPath);
}

std::optional<CBootRecordDumps> CBootRecordDumps::Create(const disk_manager::InstallationInfo& installation,
                                                         const std::wstring& osName, bool canTransferDumps) {
  CLogManager& log = CLogManager::GetInstance();
  CBootRecordDumps result;
  result.osName_ = osName;
  // A BIOS system is a success without dumps, partition text or patcher. No value is returned only
  // when the GPT disk cannot be opened or turns out not to be GPT.
  if (!installation.systemOnGpt) {
    WriteFlagFile(L"BIOS.flg", "0");
    return result;
  }
  result.transfer_ =
      canTransferDumps && CConfigFile::GetInstance("default", "rezeze.cfg").GetValue(setting::kUefiTransferDumps) != "false";
  const std::uint32_t diskNumber = installation.system.diskNumber;
  winsim::WinError openError = winsim::kErrorSuccess;
  const std::shared_ptr<disk_manager::PhysicalDisk> disk =
      disk_manager::OpenPhysicalDisk(static_cast<std::int32_t>(diskNumber), &openError);
  if (!disk) {
    log.LogError(kLogToFile, L"Can't open disk #%u (0x%08lx) \r\n", diskNumber, openError);
    return std::nullopt;
  }
  if (disk->GetStyle() != disk_manager::kPartitionStyleGpt) {
    log.LogError(kLogToFile, L"Boot drive is not GPT\r\n");
    return std::nullopt;
  }
  const bool separateSystem = installation.kind == disk_manager::InstallationInfo::kDifferentDisks;
  // The disk's bytes before this offset form the head. It is the start of the system partition
  // when that is on another disk than the boot volume, otherwise the start of the boot volume.
  const std::int64_t boundary = separateSystem ? installation.system.offset : installation.boot.offset;
  const std::int64_t diskSize = static_cast<std::int64_t>(disk->GetDiskSize());
  const std::uint32_t sectorSize = disk->GetSectorSize();
  // A failed query is not fatal: the partition text comes out empty and the LDM search below finds
  // nothing.
  const std::vector<std::uint8_t> layout = QueryLayout(disk->GetName());
  result.partitionText_ = MakePartitionText(layout, osName, diskNumber, installation.system.offset, sectorSize);

  const std::string q = MakeQ(installation.boot.id);
  const std::wstring folder = GetModuleDirectory();
  BootRecordDump head{folder + kHeadDumpName, disk->GetName(), q + "_" + WideToUtf8(kHeadDumpName), 0, 0,
                      std::min(boundary, kHeadCaptureSize), boundary};
  for (std::size_t i = 0, n = LayoutCount(layout); i < n; ++i) {
    const std::uint8_t* e = layout.data() + kLayoutHeader + i * kLayoutEntry;
    if (!std::equal(kLdmMetadataType, kLdmMetadataType + 16, e + 32)) continue;
    log.LogInfo(kLogToFile, L"LDM volume was detected\r\n");
    // The captured part of the head must reach the end of the LDM metadata partition but not pass
    // the boundary. Metadata at 17408 with 1048576 bytes gives 1065984, past the usual 1 MiB.
    head.size = std::min(GetLe<std::int64_t>(e, 8) + GetLe<std::int64_t>(e, 16), boundary);
  }
  BootRecordDump tail{folder + kTailDumpName, disk->GetName(), q + "_" + WideToUtf8(kTailDumpName), 0, 0, 0, 0};
  if (installation.systemAfterBoot) {
    tail.sourceOffset = installation.system.offset;
    tail.size = kTailCaptureSize;
  } else {
    // The tail area starts where the used part of the disk ends, capped at the disk's size so that
    // its length cannot become negative.
    tail.sourceOffset = std::min<std::int64_t>(static_cast<std::int64_t>(disk->GetUsedSize()), diskSize);
    tail.size = diskSize - tail.sourceOffset;
  }
  tail.size = std::min(tail.size, kTailCaptureSize);
  // Places the captured bytes at the very end of the tail area, while the length spans the whole
  // area. On a disk of 104857600 bytes used up to 103809024, the area is 1048576 long, the size is
  // cut to 65536 and the position is 983040.
  tail.position = diskSize - tail.size - tail.sourceOffset;
  tail.length = diskSize - tail.sourceOffset;
  result.tailLength_ = tail.length;
  // The dumps are copied into the result here, so sizes and positions must be final by now.
  result.dumps_ = {head, tail};
  WriteFlagFile(L"UEFI.flg", "1");

  // A system partition on another disk is normally a FAT32 ESP, which the NTFS query does not size:
  // its length then comes from its location.
  std::uint64_t volumeSize =
      getVolumeFileSize(separateSystem ? installation.system.objectName : installation.boot.objectName);
  if (volumeSize == 0 && separateSystem) volumeSize = static_cast<std::uint64_t>(installation.system.length);
  const std::uint64_t imageSize = static_cast<std::uint64_t>(head.length + tail.length) + volumeSize;
  // The image's size is the head and tail lengths plus the volume. 1 MiB, 1 MiB and 100 MiB make
  // 106954752 bytes, or 208896 sectors of 512, so the last one is 208895.
  const std::uint64_t lastLba = imageSize / sectorSize - 1;

  {
    volume_loader::CUniqueHandle handle = volume_loader::OpenForReading(disk->GetName());
    auto patcher = std::make_shared<GptPatcher>(sectorSize);
    // The first patch works from the live disk. In transfer mode it is the only one, and its
    // failure leaves the result without a patcher but still valid.
    if (handle.IsValid() &&
        patcher->LoadAndPatchFromDisk(handle.get(), static_cast<std::uint64_t>(boundary), lastLba, disk->GetName())) {
      log.LogRaw(kLogToFile, L"Patch GPT with sysvol=%S \r\n", installation.boot.id);
      result.patcher_ = std::move(patcher);
    } else {
      log.LogWarning(kLogToFile, L"Cannot patch gpt %s %S\r\n", disk->GetName(), installation.boot.id);
    }
  }
  if (!result.transfer_) {
    WritePartitionTextFile(folder + Utf8ToWide(q) + L".rmt", result.partitionText_);
    // The dumps must be on disk before the second patcher is loaded, because it reads them by
    // path.
    WriteDumps(result.dumps_);
    auto patcher = std::make_shared<GptPatcher>(sectorSize);
    if (patcher->LoadAndPatchFromDumps(head.localPath, tail.localPath, static_cast<std::uint64_t>(boundary), lastLba)) {
      log.LogInfo(kLogToFile, L"Patch GPT with sysvol=%S \r\n", installation.boot.id);
      result.patcher_ = std::move(patcher);
    } else {
      log.LogWarning(kLogToFile, L"Cannot patch gpt %s %s %S\r\n", head.localPath, tail.localPath, installation.boot.id);
      // Outside transfer mode the patcher has to come from the dump files, so the one made from
      // the live disk is dropped when they cannot be patched.
      result.patcher_.reset();
    }
  } else {
    // In transfer mode no local dumps are written, and those left by an earlier run are removed.
    result.EraseDumps();
  }
  return result;
}
