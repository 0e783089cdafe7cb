// Seeds of the ChunkBitmap target: files CChunkBitmap::Save wrote: empty, all set, scattered
// indices, long runs (run containers) and indices past 2^32 (a second high part).
#include <filesystem>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

namespace {

void AddSaved(fuzz::SeedSink& sink, const char* name, const CChunkBitmap& bitmap) {
  const std::filesystem::path path = fuzz::ScratchFolder() / name;
  if (bitmap.Save(path.wstring())) sink.Add(name, testbed::ReadAll(path));
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  AddSaved(sink, "empty", CChunkBitmap(0, false));
  AddSaved(sink, "all-set", CChunkBitmap(512, true));
  CChunkBitmap scattered(1024, false);
  for (std::int64_t i = 3; i < 8192; i += 97) scattered.BitmapSet(i);
  AddSaved(sink, "scattered", scattered);
  CChunkBitmap runs(std::int64_t{1} << 30, false);
  runs.SetRange(std::int64_t{10}, std::int64_t{70000});
  runs.SetRange((std::int64_t{1} << 32) + 5, (std::int64_t{1} << 32) + 9);
  runs.BitmapSet((std::int64_t{1} << 33) - 1);
  AddSaved(sink, "runs-past-4g", runs);
}
