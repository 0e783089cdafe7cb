// A FILE record of a snapshot volume as newNTFS reads it (ParseRecordBytes: fixups, the attribute
// walk with attribute lists, names and runs), then what the agent does with the parsed record: the
// record's name through GetFileNameForRecord and its clusters through SolveVolumeBitmap and
// GetClusterCount, both of which read the base and extension records the input names from the
// volume (the fixture's shadow copy). The input is one record, cut or zero-padded to the volume's
// record size.
// Checked: a refused record leaves no runs and no name; every run kept lies inside the volume; a
// name is at most 255 units; the name lookup leaves the same record current; the bitmaps of the
// volume's clusters get no bit outside them and no more bits than the clusters counted, and both
// counts agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "fuzz/ntfs_volume/fixture_volume.h"
#include "fuzz/support/fuzz_support.h"

namespace {

newNTFS& Reader() {
  static newNTFS reader(fuzz::NtfsFixtureVolume().device);
  return reader;
}

template <class Run>
void CheckInside(const std::vector<Run>& runs, std::uint64_t clusters) {
  for (const Run& run : runs) {
    FUZZ_CHECK(run.lcn >= 0 && static_cast<std::uint64_t>(run.lcn) <= clusters, "a run starts outside the volume");
    FUZZ_CHECK(run.clusters >= 0 && static_cast<std::uint64_t>(run.clusters) <= clusters - run.lcn,
               "a run ends outside the volume");
  }
}

void CheckRecord(const newNTFS& reader, int parsed) {
  FUZZ_CHECK(parsed == 0 || parsed == 1, "a parse result other than 0 or 1");
  if (parsed == 0) {
    FUZZ_CHECK(reader.metadataRuns().empty() && reader.dataRuns().empty() && reader.attributeListRuns().empty() &&
                   reader.extensionEntries().empty(),
               "a refused record left runs");
    FUZZ_CHECK(!reader.hasFileName() && reader.fileName() == nullptr, "a refused record left a name");
  }
  CheckInside(reader.metadataRuns(), reader.clusterCount());
  CheckInside(reader.dataRuns(), reader.clusterCount());
  CheckInside(reader.attributeListRuns(), reader.clusterCount());
  if (reader.hasFileName()) FUZZ_CHECK(reader.FileNameText().size() <= 255, "a name past 255 units");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(Reader().recordSize() > 0 && Reader().clusterCount() > 0, "the fixture volume cannot be read");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  newNTFS& reader = Reader();
  // The record: the input cut or zero-padded to the record size (a copy of exactly that size).
  std::vector<unsigned char> bytes(data, data + std::min<std::size_t>(size, reader.recordSize()));
  bytes.resize(reader.recordSize(), 0);
  data = bytes.data();
  size = bytes.size();
  const std::int64_t number = 7;  // an ordinary record number of the volume
  CheckRecord(reader, reader.ParseRecordBytes(number, data, size));

  std::u16string name;
  const bool named = GetFileNameForRecord(reader, &name);
  FUZZ_CHECK(named || name.empty(), "a name given without a find");
  FUZZ_CHECK(name.size() <= 255, "a name past 255 units");
  FUZZ_CHECK(reader.currentRecordNumber() == number, "the name lookup changed the current record");

  // The clusters: the walk over the record and its extension records, marked and counted.
  const int parsed = reader.ParseRecordBytes(number, data, size);
  CheckRecord(reader, parsed);
  const std::int64_t clusters = static_cast<std::int64_t>(reader.clusterCount());
  CChunkBitmap metadataBits((clusters + 7) / 8, false), dataBits((clusters + 7) / 8, false);
  std::uint64_t metadata = 0, dataClusters = 0;
  SolveVolumeBitmap(&metadataBits, &dataBits, &metadata, &dataClusters, reader);
  for (const CChunkBitmap* bits : {&metadataBits, &dataBits})
    FUZZ_CHECK(bits->CountRange(clusters, bits->GetSize()) == 0, "a cluster bit past the volume's clusters");
  FUZZ_CHECK(static_cast<std::uint64_t>(metadataBits.Count()) <= metadata, "more metadata bits than clusters counted");
  FUZZ_CHECK(static_cast<std::uint64_t>(dataBits.Count()) <= dataClusters, "more data bits than clusters counted");

  CheckRecord(reader, reader.ParseRecordBytes(number, data, size));
  std::uint64_t metadataAgain = 0, dataAgain = 0;
  GetClusterCount(reader, &metadataAgain, &dataAgain);
  FUZZ_CHECK(metadataAgain == metadata && dataAgain == dataClusters, "counting and marking disagree");
  return 0;
}
