// Seeds of the NTFS volume data target: the NTFS fixture's boot sector and MFT record 0 as mkntfs
// made them, the boot sector alone, and the two with record 0 cut to its first sector.
#include "fuzz/ntfs_volume_data/volume_areas.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const VolumeAreas& areas = NtfsVolumeAreas();
  sink.Add("as-made", areas.bootSector + areas.mftRecord);
  sink.Add("boot-sector", areas.bootSector);
  sink.Add("record-head", areas.bootSector + areas.mftRecord.substr(0, 512));
}
