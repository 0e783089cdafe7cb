// A ChunkBitmap file (the agent's block bitmaps, Zirovad's delta file) through CChunkBitmap::Load.
// Checked: a refused file leaves an empty bitmap of size 0; an accepted one has its size as the
// header says, never more set indices than its size, no index at or past it, runs that agree with
// the count; saved again it loads back to the same indices, and a second save writes the same bytes;
// nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::ScratchFolder() / "bitmap.bin";
  testbed::WriteAll(path, std::string_view(reinterpret_cast<const char*>(data), size));
  CChunkBitmap bitmap(0, false);
  if (!bitmap.Load(path.wstring())) {
    FUZZ_CHECK(bitmap.GetSize() == 0 && bitmap.Count() == 0, "a refused file left indices behind");
    return 0;
  }
  FUZZ_CHECK(size >= 32, "a file shorter than its header loaded");
  std::int64_t headerSize = 0;
  std::memcpy(&headerSize, data + 16, sizeof headerSize);
  FUZZ_CHECK(bitmap.GetSize() == headerSize, "the size is not the header's");
  const std::int64_t count = bitmap.Count();
  FUZZ_CHECK(count >= 0 && count <= bitmap.GetSize(), "more set indices than bits");
  FUZZ_CHECK(bitmap.FindFirstSet() < bitmap.GetSize(), "an index at or past the size");
  std::int64_t inRuns = 0, last = -1;
  bitmap.ForEachSetRun([&](std::int64_t start, std::int64_t end) {
    FUZZ_CHECK(start > last && start < end && end <= bitmap.GetSize(), "a run out of order or past the size");
    inRuns += end - start;
    last = end;
  });
  FUZZ_CHECK(inRuns == count, "the runs do not add up to the count");
  FUZZ_CHECK(bitmap.CountRange(0, bitmap.GetSize()) == count, "the whole range counts differently");

  const std::filesystem::path again = fuzz::ScratchFolder() / "bitmap-again.bin";
  FUZZ_CHECK(bitmap.Save(again.wstring()), "a loaded bitmap did not save");
  CChunkBitmap reloaded(0, false);
  FUZZ_CHECK(reloaded.Load(again.wstring()), "a saved bitmap did not load");
  FUZZ_CHECK(reloaded.GetSize() == bitmap.GetSize() && reloaded.Count() == count, "the saved bitmap differs");
  CChunkBitmap difference(0, false);
  FUZZ_CHECK(difference.Load(again.wstring()), "a saved bitmap did not load twice");
  difference.AndNot(bitmap);
  FUZZ_CHECK(difference.Count() == 0, "the saved bitmap holds other indices");
  const std::string first = testbed::ReadAll(again);
  FUZZ_CHECK(reloaded.Save(again.wstring()) && testbed::ReadAll(again) == first, "a second save wrote other bytes");
  return 0;
}
