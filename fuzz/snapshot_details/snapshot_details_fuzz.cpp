// The details file of a created snapshot set (the tool's "-script=" output) through
// ReadSnapshotDetailsFile. Checked: a readable file is read; the set id is a brace span; the device
// lines counted are no more than the file's lines; a level is -1 or a number the file spells.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/snapshots/snapshot_listing.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = (fuzz::ScratchFolder() / "details.txt").string();
  testbed::WriteAll(path, text);
  SnapshotDetails details;
  FUZZ_CHECK(ReadSnapshotDetailsFile(path, &details), "a readable details file was not read");
  FUZZ_CHECK(details.setId.empty() || (details.setId.front() == '{' && details.setId.back() == '}'),
             "the set id is not a brace span");
  FUZZ_CHECK(details.deviceLines <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
             "more device lines than lines");
  if (details.snapshotLevel != -1)
    FUZZ_CHECK(text.find("SET SNAPSHOT_LEVEL=") != std::string::npos, "a level without its line");
  return 0;
}
