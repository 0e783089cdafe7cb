// The snapshot tool's listing ("snapshots.txt", its "-q" output) as the agent parses it and as Zirovad
// loads it from its folder (one reader, two entries). Checked: both give the same records; a record
// opens only at an id line; ids are brace spans; the provider id is lower case; the attributes are
// bits the listing names; nothing throws.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Zirovad/snapshot_list.h"
#include "common/snapshots/snapshot_listing.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

namespace {

bool IsBraceSpan(const std::string& text) { return text.empty() || (text.front() == '{' && text.back() == '}'); }

bool Same(const SnapshotInfo& a, const SnapshotInfo& b) {
  return a.snapshotId == b.snapshotId && a.shadowCopySetId == b.shadowCopySetId && a.setSize == b.setSize &&
         a.sourceVolumeName == b.sourceVolumeName && a.sourceVolumeMountPoints == b.sourceVolumeMountPoints &&
         a.creationTime == b.creationTime && a.shadowCopyDeviceName == b.shadowCopyDeviceName &&
         a.shadowCopyNumber == b.shadowCopyNumber && a.originatingMachine == b.originatingMachine &&
         a.serviceMachine == b.serviceMachine && a.exposed == b.exposed && a.exposedName == b.exposedName &&
         a.providerId == b.providerId && a.attributes == b.attributes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::vector<SnapshotInfo> records;
  ParseSnapshotListing(in, &records);

  std::size_t openings = 0;
  for (std::size_t at = 0; (at = text.find("* SNAPSHOT ID = {", at)) != std::string::npos; ++at) ++openings;
  FUZZ_CHECK(records.size() <= openings, "more records than id lines");
  std::uint32_t known = 0;
  for (const SnapshotAttributeName& n : kSnapshotAttributeNames) known |= n.bit;
  for (const SnapshotInfo& s : records) {
    FUZZ_CHECK(IsBraceSpan(s.snapshotId) && IsBraceSpan(s.shadowCopySetId) && IsBraceSpan(s.providerId),
               "an id is not a brace span");
    for (char c : s.providerId) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)), "the provider id has capitals");
    FUZZ_CHECK((s.attributes & ~known) == 0, "an attribute bit the listing cannot name");
  }

  // Zirovad reads the same text from the listing file in its folder.
  const std::string folder = fuzz::ScratchFolder().string() + "/";
  testbed::WriteAll(folder + "snapshots.txt", text);
  std::vector<SnapshotInfo> loaded;
  FUZZ_CHECK(zirovad::LoadSnapshotList(folder, &loaded), "Zirovad could not load a readable listing");
  FUZZ_CHECK(loaded.size() == records.size(), "Zirovad's records differ in number from the agent's");
  for (std::size_t i = 0; i < records.size(); ++i) FUZZ_CHECK(Same(records[i], loaded[i]), "Zirovad's record differs");
  return 0;
}
