/*
 * Reads MFT records and the record bitmap from an image with pread. LoadMftImage comes first: it
 * gathers the boot sector facts, the runs of the MFT and its bitmap, the bitmap's bytes and the
 * record count. ReadImageRecord then takes that MftImage and maps a record number through the runs
 * to bytes. Records signed FILE pass through ApplyRecordFixups before use. No state is kept
 * between calls.
 */
#include "winsim/storage/ntfs_mft.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "winsim/files/unique_fd.h"
#include "winsim/storage/byte_layout.h"

namespace winsim::storage {
namespace {

constexpr std::size_t kStride = 512;

// pread may return less than asked, hence the loop; an error and the end of the file both give
// false, with `out` perhaps partly filled.
bool ReadBytes(int fd, std::uint64_t offset, std::size_t size, char* out) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads [offset, offset + size) of a stream through its runs; sparse runs read as zeros.
bool ReadStream(int fd, const NtfsStream& stream, std::uint64_t offset, std::size_t size, std::string* out) {
  out->assign(size, '\0');
  const std::uint64_t cluster = stream.clusterSize;
  std::size_t done = 0;
  for (const StreamRun& run : stream.runs) {
    const std::uint64_t runStart = static_cast<std::uint64_t>(run.vcn) * cluster;
    const std::uint64_t runEnd = runStart + static_cast<std::uint64_t>(run.clusters) * cluster;
    // Runs must be in VCN order, as `done` only moves forward; a gap leaves it short and the read
    // fails. With 4096-byte clusters a run at vcn 2 of 3 clusters covers 8192 to 20480, so offset
    // 10240 is read 2048 bytes into the run. A sparse run advances without reading, leaving the
    // zeros from assign.
    while (done < size && offset + done >= runStart && offset + done < runEnd) {
      const std::uint64_t at = offset + done;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(runEnd - at, size - done));
      if (run.lcn >= 0 && !ReadBytes(fd, static_cast<std::uint64_t>(run.lcn) * cluster + (at - runStart), n, out->data() + done))
        return false;
      done += n;
    }
  }
  return done == size;
}

// The mapping pairs of a non-resident attribute as stream runs.
bool DecodePairs(const std::string& record, std::size_t at, std::size_t end, std::uint32_t clusterSize,
                 NtfsStream* out) {
  // Each pair is a header byte, a length and an LCN delta from the previous non-sparse run. Hex
  // bytes 21 10 00 02 give 16 clusters at LCN 512; 11 08 F0 after them gives 8 clusters at 496, as
  // F0 is -16.
  std::int64_t vcn = 0, lcn = 0;
  while (at < end) {
    const auto header = static_cast<unsigned char>(record[at]);
    if (header == 0) return true;
    const unsigned lengthBytes = header & 0xF, offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || at + 1 + lengthBytes + offsetBytes > end) return false;
    std::uint64_t length = 0, delta = 0;
    for (unsigned i = 0; i < lengthBytes; ++i) length |= std::uint64_t{static_cast<unsigned char>(record[at + 1 + i])} << (8 * i);
    for (unsigned i = 0; i < offsetBytes; ++i)
      delta |= std::uint64_t{static_cast<unsigned char>(record[at + 1 + lengthBytes + i])} << (8 * i);
    // Extends the sign of a negative delta. Eight bytes fill the value already, and shifting by 64
    // would be undefined.
    if (offsetBytes > 0 && offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) & 1) delta |= ~std::uint64_t{0} << (8 * offsetBytes);
    if (offsetBytes == 0) {
      out->runs.push_back({vcn, -1, static_cast<std::int64_t>(length)});
    } else {
      lcn += static_cast<std::int64_t>(delta);
      out->runs.push_back({vcn, lcn, static_cast<std::int64_t>(length)});
    }
    out->clusterSize = clusterSize;
    vcn += static_cast<std::int64_t>(length);
    at += 1 + lengthBytes + offsetBytes;
  }
  // The list has to end with a zero header; reaching `end` without one is a failure.
  return false;
}

}  // namespace

// The array starts with the sequence number itself, so a 1024-byte record has usaCount 3: entries
// 1 and 2 go to bytes 510 and 1022. The record must hold at least the 8 header bytes read here.
bool ApplyRecordFixups(std::string* record) {
  const std::uint16_t usaOffset = GetLe<std::uint16_t>(record->data(), 0x04);
  const std::uint16_t usaCount = GetLe<std::uint16_t>(record->data(), 0x06);
  if (usaCount == 0 || usaOffset + 2u * usaCount > record->size()) return false;
  for (std::size_t i = 1; i < usaCount && i * kStride <= record->size(); ++i)
    if (record->compare(i * kStride - 2, 2, *record, usaOffset, 2) != 0) return false;
  for (std::size_t i = 1; i < usaCount && i * kStride <= record->size(); ++i) {
    (*record)[i * kStride - 2] = (*record)[usaOffset + 2 * i];
    (*record)[i * kStride - 1] = (*record)[usaOffset + 2 * i + 1];
  }
  return true;
}

WinError ReadMftBitmapStream(const std::filesystem::path& image, NtfsStream* out) {
  *out = NtfsStream{};
  const BootSectorFacts facts = ReadBootSector(image);
  if (facts.kind != FileSystemKind::ntfs || facts.bytesPerCluster == 0 || facts.bytesPerFileRecord < kStride)
    return kErrorInvalidData;
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  std::string record(facts.bytesPerFileRecord, '\0');
  // Record 0 starts at the MFT's first cluster, so it can be read before any runs are known.
  if (!fd.valid() || !ReadBytes(fd.get(), facts.mftLcn * facts.bytesPerCluster, record.size(), record.data()) ||
      record.compare(0, 4, "FILE") != 0 || !ApplyRecordFixups(&record))
    return kErrorInvalidData;
  std::size_t at = GetLe<std::uint16_t>(record.data(), 0x14);
  while (at + 24 <= record.size()) {
    const std::uint32_t type = GetLe<std::uint32_t>(record.data(), at);
    const std::uint32_t length = GetLe<std::uint32_t>(record.data(), at + 4);
    // A length below 24 ends the walk; zero would otherwise keep `at` in place forever.
    if (type == 0xFFFFFFFF || length < 24 || at + length > record.size()) break;
    // 0xB0 is $BITMAP and the byte at 9 is the name length, so only an unnamed one counts.
    if (type == 0xB0 && record[at + 9] == 0) {
      out->clusterSize = facts.bytesPerCluster;
      if (record[at + 8] == 0) {  // resident: no clusters of its own
        out->size = GetLe<std::uint32_t>(record.data(), at + 16);
        return kErrorSuccess;
      }
      if (length < 64) return kErrorInvalidData;
      out->size = GetLe<std::uint64_t>(record.data(), at + 48);
      const std::uint16_t pairs = GetLe<std::uint16_t>(record.data(), at + 32);
      return DecodePairs(record, at + pairs, at + length, facts.bytesPerCluster, out) ? kErrorSuccess : kErrorInvalidData;
    }
    at += length;
  }
  return kErrorInvalidData;
}

WinError LoadMftImage(const std::filesystem::path& image, MftImage* out) {
  *out = MftImage{};
  out->facts = ReadBootSector(image);
  if (out->facts.kind != FileSystemKind::ntfs || out->facts.bytesPerFileRecord == 0) return kErrorInvalidData;
  if (WinError e = ReadNtfsStream(image, L"$MFT::$DATA", &out->mft); e != kErrorSuccess) return e;
  if (WinError e = ReadMftBitmapStream(image, &out->bitmap); e != kErrorSuccess) return e;
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return kErrorInvalidData;
  // Record 0 states the bitmap's size; more bytes than the image holds are not its own.
  if (!FitsInImage(image, out->bitmap.size)) return kErrorInvalidData;
  if (out->bitmap.runs.empty()) {
    // A resident bitmap: its value in record 0 is not needed by the answers (the records' own flags
    // then decide); keep it empty.
    out->bitmapBytes.clear();
  } else if (!ReadStream(fd.get(), out->bitmap, 0, static_cast<std::size_t>(out->bitmap.size), &out->bitmapBytes)) {
    return kErrorInvalidData;
  }
  // Rounds down, so a partial record at the end gets no number.
  out->recordCount = out->mft.size / out->facts.bytesPerFileRecord;
  return kErrorSuccess;
}

bool ReadImageRecord(const std::filesystem::path& image, const MftImage& mft, std::uint64_t number, std::string* record) {
  if (number >= mft.recordCount) return false;
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  const std::uint32_t size = mft.facts.bytesPerFileRecord;
  if (!fd.valid() || !ReadStream(fd.get(), mft.mft, number * size, size, record)) return false;
  // A record without the FILE signature is returned as read, still with true.
  return record->compare(0, 4, "FILE") != 0 || ApplyRecordFixups(record);
}

}  // namespace winsim::storage
