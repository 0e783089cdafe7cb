/*
 * Asks the NTFS reader for the fixture volume's cluster size, record size and MFT position, then
 * reads the boot sector and record 0 from the image file at those places.
 */
#include "fuzz/ntfs_volume_data/volume_areas.h"

#include <fstream>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "fuzz/ntfs_volume/fixture_volume.h"
#include "fuzz/support/fuzz_support.h"

namespace fuzz {

const VolumeAreas& NtfsVolumeAreas() {
  static const VolumeAreas areas = [] {
    const newNTFS reader(NtfsFixtureVolume().device);
    const NtfsVolumeData& v = reader.volumeData();
    FUZZ_CHECK(v.BytesPerCluster != 0 && v.BytesPerFileRecordSegment != 0, "no NTFS data of the fixture");
    VolumeAreas out;
    out.bootSector.assign(512, '\0');
    // Cluster number times cluster size gives a byte offset: cluster 4 of 4096 bytes starts at
    // 16384.
    out.mftOffset = v.MftStartLcn * static_cast<std::int64_t>(v.BytesPerCluster);
    out.mftRecord.assign(v.BytesPerFileRecordSegment, '\0');
    std::ifstream image(NtfsFixtureVolume().copyImage, std::ios::binary);
    image.read(out.bootSector.data(), static_cast<std::streamsize>(out.bootSector.size()));
    image.seekg(out.mftOffset);
    image.read(out.mftRecord.data(), static_cast<std::streamsize>(out.mftRecord.size()));
    // One check covers both reads, since a short first read leaves the stream failed.
    FUZZ_CHECK(image.good(), "the fixture's image is shorter than its NTFS data says");
    return out;
  }();
  return areas;
}

}  // namespace fuzz
