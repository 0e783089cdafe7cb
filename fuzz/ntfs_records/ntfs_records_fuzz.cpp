// NTFS FILE records as the agent's reader decodes them from a snapshot: the update sequence fixups
// (ntfs::ApplyUpdateSequence) and, in each attribute the record's header chain names, the mapping
// pairs of a non-resident attribute (ntfs::DecodeDataRuns). The first input byte chooses the record
// size (1024 or 4096, or the input's own length for the reader's bounds), the rest is the record.
// Checked: a refused fixup leaves the record as it was, an applied one changes only the last two bytes
// of each 512-byte stride; decoded runs have clusters, start at or past the start VCN and keep
// ascending without overlap, a refused list leaves none; nothing reads past the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/volume_model/ntfs/ntfs_records.h"
#include "fuzz/support/fuzz_support.h"

namespace {

void CheckFixups(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after, bool applied) {
  if (!applied) {
    FUZZ_CHECK(after == before, "a refused fixup changed the record");
    return;
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    const bool strideEnd = (i + 1) % ntfs::kUpdateSequenceStride == 0 || (i + 2) % ntfs::kUpdateSequenceStride == 0;
    FUZZ_CHECK(strideEnd || after[i] == before[i], "a fixup changed a byte that ends no stride");
  }
}

void CheckRuns(const unsigned char* pairs, std::size_t length, std::int64_t startVcn) {
  std::vector<ntfs::DecodedRun> runs{{1, 2, 3}};
  if (!ntfs::DecodeDataRuns(pairs, length, startVcn, &runs)) {
    FUZZ_CHECK(runs.empty(), "a refused list left runs");
    return;
  }
  std::int64_t next = startVcn;
  for (const ntfs::DecodedRun& run : runs) {
    FUZZ_CHECK(run.clusters > 0, "a run of no clusters");
    FUZZ_CHECK(run.vcn >= next, "runs overlap or go back");
    FUZZ_CHECK(!__builtin_add_overflow(run.vcn, run.clusters, &next), "a run past the last VCN");
  }
}

// The attributes from the header's first-attribute offset, as the reader walks them.
void WalkAttributes(const std::vector<unsigned char>& record) {
  std::size_t at = ntfs::Le<std::uint16_t>(record.data() + ntfs::kRecordFirstAttribute);
  while (at + 16 <= record.size()) {
    const auto type = ntfs::Le<std::uint32_t>(record.data() + at);
    const auto length = ntfs::Le<std::uint32_t>(record.data() + at + 4);
    if (type == ntfs::kAttributeEnd || length < ntfs::kResidentHeader || length > record.size() - at) return;
    if (record[at + 8] != 0 && length >= ntfs::kNonResidentHeader) {
      const auto pairs = ntfs::Le<std::uint16_t>(record.data() + at + 32);
      const auto startVcn = ntfs::Le<std::int64_t>(record.data() + at + 16);
      if (pairs < length) CheckRuns(record.data() + at + pairs, length - pairs, startVcn);
    }
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0] % 3;
  std::vector<unsigned char> record(data + 1, data + size);
  if (choice < 2) record.resize(choice == 0 ? 1024 : 4096);
  if (record.size() < ntfs::kRecordFirstAttribute + 2) {
    // Too short to hold a header: the fixup must still stay inside the bytes.
    const std::vector<unsigned char> before = record;
    CheckFixups(before, record, ntfs::ApplyUpdateSequence(record.data(), static_cast<std::uint32_t>(record.size())));
    return 0;
  }
  const std::vector<unsigned char> before = record;
  const bool applied = ntfs::ApplyUpdateSequence(record.data(), static_cast<std::uint32_t>(record.size()));
  CheckFixups(before, record, applied);
  (void)ntfs::IsAcceptedSignature(record.data());
  if (applied) WalkAttributes(record);
  return 0;
}
