// Seeds of the NTFS volume target: the first 64 FILE records of the fixture volume as they lie in its
// image, before any fixup (the system files, the file with 40 named streams and its extension
// records, the folder of 30 names).
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/ntfs_volume/fixture_volume.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const FixtureVolume& volume = NtfsFixtureVolume();
  std::ifstream file(volume.image, std::ios::binary);
  for (std::uint64_t n = 0; n < 64; ++n) {
    std::string record(1024, '\0');
    file.seekg(static_cast<std::streamoff>(testbed::RecordImageOffset(volume.image, n)));
    if (!file.read(record.data(), static_cast<std::streamsize>(record.size()))) break;
    if (record.compare(0, 4, "FILE") == 0) sink.Add("record-" + std::to_string(n), record);
  }
}
