// A volume's cluster allocation as the agent reads it (GetWindowsBitmap over FSCTL_GET_VOLUME_BITMAP
// in answers of several sizes), here of the NTFS fixture's shadow copy, whose "$Bitmap" takes the
// input's bytes (bytes the input does not reach keep the volume's own). Input: an answer-size
// choice byte, then the bitmap. Checked, in both modes: a bitmap comes back of the size asked for
// (the volume's clusters and 128 bits of padding); each cluster's bit is the bitmap file's bit; no
// bit is set from the cluster count the answer gives (the boot sector's) on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/windows_bitmap.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "fuzz/ntfs_volume/fixture_volume.h"
#include "fuzz/support/fuzz_support.h"

namespace {

struct BitmapFile {
  std::int64_t offset = 0;  // of the "$Bitmap" data in the copy's image (its first run)
  std::string written;      // its bytes as the volume has them, one bit per cluster
};

newNTFS& Reader() {
  static newNTFS reader(fuzz::NtfsFixtureVolume().device);
  return reader;
}

const BitmapFile& Bitmap() {
  static const BitmapFile file = [] {
    newNTFS& reader = Reader();
    FUZZ_CHECK(reader.ParseMftRecord(6, false) == 1 && !reader.dataRuns().empty(), "no runs of $Bitmap");
    const NtfsRun& run = reader.dataRuns().front();
    const std::uint64_t bytes = (reader.clusterCount() + 7) / 8;
    const std::uint64_t cluster = reader.volumeData().BytesPerCluster;
    FUZZ_CHECK(static_cast<std::uint64_t>(run.clusters) * cluster >= bytes, "$Bitmap in more than one run");
    BitmapFile out;
    out.offset = run.lcn * static_cast<std::int64_t>(cluster);
    out.written.assign(bytes, '\0');
    std::ifstream image(fuzz::NtfsFixtureVolume().copyImage, std::ios::binary);
    image.seekg(out.offset);
    image.read(out.written.data(), static_cast<std::streamsize>(bytes));
    return out;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Bitmap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint32_t kAnswers[] = {kVolumeBitmapAnswerBytes, 1024, 24};
  const std::uint32_t answer = kAnswers[data[0] % 3];
  const BitmapFile& file = Bitmap();
  std::string bits = file.written;
  std::copy(data + 1, data + std::min(size, bits.size() + 1), bits.begin());
  {
    std::fstream image(fuzz::NtfsFixtureVolume().copyImage, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(file.offset);
    image.write(bits.data(), static_cast<std::streamsize>(bits.size()));
  }
  newNTFS& reader = Reader();
  // The answer's bitmap size: the boot sector's cluster count.
  const auto clusters = static_cast<std::int64_t>(reader.volumeData().TotalClusters);
  const std::int64_t bytes = static_cast<std::int64_t>(reader.clusterCount() + 7) / 8 + 16;
  for (int mode : {1, 2}) {
    const std::unique_ptr<CChunkBitmap> bitmap = GetWindowsBitmap(reader.volumeHandle(), bytes, mode, answer);
    FUZZ_CHECK(bitmap != nullptr, "no bitmap of a readable volume");
    FUZZ_CHECK(bitmap->GetSize() == bytes * 8, "a bitmap of another size than asked for");
    FUZZ_CHECK(bitmap->CountRange(clusters, bitmap->GetSize()) == 0, "a bit from the cluster count on");
    for (std::int64_t c = 0; c < clusters; ++c) {
      const bool want = (static_cast<unsigned char>(bits[c / 8]) >> (c % 8) & 1) != 0;
      FUZZ_CHECK(bitmap->Get(c) == want, "a cluster's bit differs from the bitmap file's");
    }
  }
  return 0;
}
