// A volume's NTFS data as newNTFS reads it when it opens a snapshot device, the MFT record bitmap it
// then loads (LoadMftBitmap) and record 0 itself, over the storage stand-in's own reading of the
// image (the boot sector's facts, the FSCTL_GET_NTFS_VOLUME_DATA answer with $MFT's valid data
// length, "$MFT::$BITMAP" from record 0, records by number). The NTFS fixture's shadow copy takes the
// input over its boot sector (the first 512 bytes) and its MFT record 0 (the next record size bytes);
// bytes the input does not reach keep the image's own.
// Checked: a reader either refuses the data (zero sizes) or holds sizes that follow from it, with no
// more records than the volume's bytes could hold; the record bitmap is the record count rounded up
// to 8 bits, all set when the bitmap file is not read; record 0 parses or is refused leaving nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "fuzz/ntfs_volume/fixture_volume.h"
#include "fuzz/ntfs_volume_data/volume_areas.h"
#include "fuzz/support/fuzz_support.h"

namespace {

// `area` with the input's bytes from `at` over it.
std::string Overlay(std::string area, const std::uint8_t* data, std::size_t size, std::size_t at) {
  if (size > at) std::copy(data + at, data + std::min(size, at + area.size()), area.begin());
  return area;
}

void Write(std::fstream& image, std::int64_t offset, const std::string& bytes) {
  image.seekp(offset);
  image.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::NtfsVolumeAreas();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::VolumeAreas& areas = fuzz::NtfsVolumeAreas();
  {
    std::fstream image(fuzz::NtfsFixtureVolume().copyImage, std::ios::in | std::ios::out | std::ios::binary);
    // Record 0 first: a boot sector from the input may place the MFT over the boot sector.
    Write(image, areas.mftOffset, Overlay(areas.mftRecord, data, size, areas.bootSector.size()));
    Write(image, 0, Overlay(areas.bootSector, data, size, 0));
  }
  newNTFS reader(fuzz::NtfsFixtureVolume().device);
  const NtfsVolumeData& v = reader.volumeData();
  if (reader.recordSize() == 0) {
    FUZZ_CHECK(reader.recordCount() == 0 && reader.clusterCount() == 0 && reader.mftBitmapSize() == 0,
               "sizes from NTFS data that was refused");
  } else {
    FUZZ_CHECK(reader.recordSize() == v.BytesPerFileRecordSegment && v.BytesPerSector <= v.BytesPerCluster,
               "a record or sector size other than the data's");
    FUZZ_CHECK(reader.totalSectors() == static_cast<std::uint64_t>(v.NumberSectors) + 1 &&
                   reader.clusterCount() * reader.sectorsPerCluster() >= reader.totalSectors(),
               "a volume size other than the data's");
    FUZZ_CHECK(reader.mftBitmapSize() == (reader.recordCount() + 7) / 8, "a record bitmap size other than the count's");
    // The records are the valid data rounded up to whole records (in 128 bits: sizes the data gives).
    using Wide = unsigned __int128;
    FUZZ_CHECK(reader.recordCount() == 0 ||
                   Wide{reader.recordCount() - 1} * reader.recordSize() <
                       Wide{reader.totalSectors()} * v.BytesPerSector,
               "more MFT records than the volume's bytes could hold");
  }
  std::unique_ptr<CChunkBitmap> bitmap;
  const int loaded = reader.LoadMftBitmap(&bitmap);
  FUZZ_CHECK(bitmap != nullptr, "no record bitmap");
  const auto bits = static_cast<std::int64_t>(reader.mftBitmapSize() * 8);
  FUZZ_CHECK(bitmap->GetSize() == bits, "a record bitmap of another size than the record count's");
  FUZZ_CHECK(loaded == 1 || bitmap->CountRange(0, bits) == bits, "an unread record bitmap with a record clear");
  // Record 0 itself, through the read window over the stand-in's "$MFT::$DATA" and its record control.
  const int parsed = reader.ParseMftRecord(0, false);
  FUZZ_CHECK(parsed == 0 || parsed == 1, "a parse result other than 0 or 1");
  FUZZ_CHECK(parsed == 1 || (reader.dataRuns().empty() && !reader.hasFileName()), "a refused record left runs or a name");
  return 0;
}
