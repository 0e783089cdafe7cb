// The NTFS fixture kit: small NTFS volumes made by mkmachine (descriptions in
// testbed/ntfs_fixtures/machines/) and ntfscp, holding a resident file, a 300 KiB file, "a.tmp",
// "NTUSER.DAT", "NTUSER.DAT.LOG1", "x.TxR.blf", "$foo", "streams.bin" with 40 named streams (an
// attribute list out of the record, extension records, its $FILE_NAME in one of them) and 30 names in
// the folder "Many" (an $INDEX_ALLOCATION). Variants: 512 B, 4 KiB, 64 KiB and 128 KiB clusters, and
// 4096-byte records. Each fixture is built once per process and copied onto each test's machine root.
// Functions only; safe from any thread. Failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

// The fixture names, in name order ("ntfs-c128k", "ntfs-c4k", "ntfs-c512", "ntfs-c64k", "ntfs-r4096").
std::vector<std::string> NtfsFixtureNames();

struct NtfsFixture {
  std::wstring volumeName;      // "\\?\Volume{G}\" of the fixture's volume (C:)
  std::filesystem::path image;  // its image on the machine root
};

// Lays fixture `name` onto `machineRoot` (a TempMachineRoot's path, say).
NtfsFixture InstallNtfsFixture(std::string_view name, const std::filesystem::path& machineRoot);
// The C: volume of the machine WINSIM_ROOT names, `machineRoot` (its image below it).
NtfsFixture MachineVolumeC(const std::filesystem::path& machineRoot);

// The number of named streams of "streams.bin".
inline constexpr int kFixtureStreamCount = 40;

// Writes `lsn` at offset 8 of FILE record `record` of the NTFS image (mkntfs and ntfscp leave every
// LSN at 0). The LSN lies before the first update-sequence slot, so the record stays sound.
void PatchRecordLsn(const std::filesystem::path& image, std::uint64_t record, std::uint64_t lsn);

// Gives record 8's "$Bad" stream one allocated run, clusters [first, first + count) at those LCNs,
// between sparse runs, as chkdsk leaves it after finding bad clusters. The stream's mapping pairs
// are rewritten in place in the image; throws when they do not fit in the record's first sector.
void GiveBadClusters(const std::filesystem::path& image, std::uint64_t first, std::uint64_t count);

// The image offset of byte 0 of FILE record `record`, through the $MFT's runs.
std::uint64_t RecordImageOffset(const std::filesystem::path& image, std::uint64_t record);

struct ManifestEntry {
  std::string path;          // '/' separated, from the root
  std::uint64_t record = 0;
  std::uint64_t clusters = 0;  // every non-sparse extent of its data streams, as libfsntfs gives them
};
// Every file and folder of the image (libfsntfs' walk from the root).
std::vector<ManifestEntry> NtfsManifest(const std::filesystem::path& image);

}  // namespace testbed
