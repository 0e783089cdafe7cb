// Disk and volume images as independent tools read them (sfdisk, fdisk, sgdisk, blkid, ntfsinfo,
// fsntfsinfo, ntfscat), for tests that check the images or answers made from them against tools
// this tree did not write. Each call runs its tool as a child process and throws std::runtime_error
// when the tool fails or its output does not read as expected. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testbed::disk_tools {

struct TableEntry {
  int slot = 0;                    // the tools' partition number (logical MBR partitions from 5)
  std::uint64_t start = 0;         // in sectors
  std::uint64_t sectors = 0;
  std::string type;                // GPT: upper-case GUID; MBR: the type byte as two hex digits
  std::string uuid;                // GPT: upper-case unique GUID
  std::string name;                // GPT
  std::uint64_t attrs = 0;         // GPT
  bool bootable = false;           // MBR
};

struct Table {
  std::string label;               // "gpt" or "dos"
  std::string id;                  // GPT: upper-case disk GUID; MBR: "0x" and eight hex digits
  std::uint32_t sectorSize = 0;
  std::uint64_t firstLba = 0, lastLba = 0;  // GPT usable range
  std::vector<TableEntry> entries;  // in slot order
};

// `sfdisk --json` (512-byte sectors); nullopt when sfdisk finds no table.
std::optional<Table> SfdiskTable(const std::filesystem::path& image);
// `fdisk -b <sectorSize> -l` of a GPT disk (its columns Start, Sectors, Type-UUID, UUID, Name and
// Attrs; the disk identifier); nullopt when fdisk finds no table.
std::optional<Table> FdiskGptTable(const std::filesystem::path& image, std::uint32_t sectorSize);

struct SgdiskEntry {
  std::string typeGuid, uniqueGuid, name;
  std::uint64_t firstSector = 0, lastSector = 0, attrs = 0;
};
// `sgdisk -i <slot>`.
SgdiskEntry SgdiskInfo(const std::filesystem::path& image, int slot);
// `sgdisk -v`: its whole output (it says "No problems found." for a sound GPT).
std::string SgdiskVerify(const std::filesystem::path& image);

// `blkid -p -o export [-O offset]`: the probed values (TYPE, LABEL, UUID, ...); empty when blkid
// finds nothing.
std::map<std::string, std::string> Blkid(const std::filesystem::path& path, std::uint64_t offset = 0);

struct NtfsInfo {
  std::uint32_t sectorSize = 0, clusterSize = 0, mftRecordSize = 0;
  std::uint64_t clusters = 0, freeClusters = 0, mftLcn = 0, mftMirrLcn = 0;
  std::string label;
};
// `ntfsinfo -m`.
NtfsInfo Ntfsinfo(const std::filesystem::path& volumeImage);
// `fsntfsinfo`: its "name : value" lines ("Serial number", "Bytes per sector", ...).
std::map<std::string, std::string> Fsntfsinfo(const std::filesystem::path& volumeImage);
// `ntfscat <image> <path>` ('/' separators); nullopt when the file cannot be read.
std::optional<std::string> NtfsCat(const std::filesystem::path& volumeImage, const std::string& path);
// `ntfscat -i <record> <image>`: the unnamed data stream of that MFT record (6: $Bitmap).
std::optional<std::string> NtfsCatRecord(const std::filesystem::path& volumeImage, std::uint64_t record);

struct NtfsRun {
  std::int64_t vcn = 0;
  std::int64_t lcn = 0;  // -1: a hole
  std::int64_t clusters = 0;
  bool operator==(const NtfsRun&) const = default;
};
// The runlist of a file's unnamed $DATA attribute(s) as `ntfsinfo -v -F <path> <image>` prints it
// (the path '\' or '/' separated), in VCN order; empty for a resident stream. Throws when the file
// is missing.
std::vector<NtfsRun> NtfsinfoRunlist(const std::filesystem::path& volumeImage, const std::string& path);
// The clusters of those runs (holes left out).
std::set<std::int64_t> NtfsFileClusters(const std::filesystem::path& volumeImage, const std::string& path);
// The clusters below the volume's cluster count (ntfsinfo -m) that $Bitmap (ntfscat -i 6) marks.
std::set<std::int64_t> NtfsAllocatedClusters(const std::filesystem::path& volumeImage);

// The files and folders below the root of an NTFS image as a reader sees them, as paths with '\'
// separators (system files "$..." and named streams left out):
// `fsntfsinfo -H` (libfsntfs)
std::set<std::string> FsntfsinfoTree(const std::filesystem::path& volumeImage);
// `ntfsls -R` (libntfs-3g)
std::set<std::string> NtfslsTree(const std::filesystem::path& volumeImage);

struct NtfsFileFacts {
  std::uint64_t record = 0;
  std::int64_t lsn = 0;
  std::uint32_t attributes = 0;
  std::uint64_t created = 0, modified = 0, accessed = 0;  // FILETIME
  std::uint64_t size = 0;
  bool folder = false;
};
struct NtfsRecords {
  std::map<std::uint64_t, std::int64_t> lsnByRecord;  // every allocated file record
  std::map<std::string, NtfsFileFacts> files;         // by path, as FsntfsinfoTree names them
};
// libfsntfs through its Python binding (testbed/mkmachine/ntfs_records.py).
NtfsRecords FsntfsRecords(const std::filesystem::path& volumeImage);

// `ntfsfix --no-action`: true when it finds the volume sound; `*output` (may be null) its output.
bool NtfsfixSound(const std::filesystem::path& volumeImage, std::string* output = nullptr);

}  // namespace testbed::disk_tools
