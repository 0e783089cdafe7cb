// Seeds of the volume bitmap target: the NTFS fixture's own "$Bitmap" under each answer size, and
// bitmaps of every cluster used and of none.
#include <cstdint>
#include <fstream>
#include <string>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "fuzz/ntfs_volume/fixture_volume.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  newNTFS reader(NtfsFixtureVolume().device);
  if (reader.ParseMftRecord(6, false) != 1 || reader.dataRuns().empty()) return;
  const std::uint64_t bytes = (reader.clusterCount() + 7) / 8;
  std::string bitmap(bytes, '\0');
  std::ifstream image(NtfsFixtureVolume().copyImage, std::ios::binary);
  image.seekg(reader.dataRuns().front().lcn * static_cast<std::int64_t>(reader.volumeData().BytesPerCluster));
  image.read(bitmap.data(), static_cast<std::streamsize>(bytes));
  for (char answer = 0; answer < 3; ++answer) sink.Add("volume-" + std::to_string(answer), answer + bitmap);
  sink.Add("all-used", std::string(1, 2) + std::string(bytes, '\xff'));
  sink.Add("none-used", std::string(1, 1) + std::string(bytes, '\0'));
}
