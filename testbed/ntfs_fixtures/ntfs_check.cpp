/*
 * Walks every MFT record of one volume with two readers, newNTFS on the device and LibfsntfsImage
 * on the image file, and collects each difference as text. Both must show the same volume for the
 * result to mean anything. An empty mismatch list means agreement; the walk goes on after a
 * difference, so one run reports them all.
 */
#include "testbed/ntfs_fixtures/ntfs_check.h"

#include <algorithm>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "testbed/ntfs_fixtures/ntfs_oracle.h"

namespace testbed {
namespace {

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

NtfsCheck CheckReaderAgainstLibfsntfs(const std::wstring& device, const std::filesystem::path& image) {
  NtfsCheck check;
  LibfsntfsImage oracle(image);
  newNTFS reader(device);
  // Without this an unreadable device would give one mismatch for each used record instead of one
  // clear message.
  if (reader.recordCount() == 0) {
    check.mismatches.push_back("the reader has no NTFS data");
    return check;
  }
  // Taking the larger count exposes used records that only one side reaches.
  const std::uint64_t count = std::max(reader.recordCount(), oracle.RecordCount());
  auto mismatch = [&](std::uint64_t r, const std::string& what, auto ours, auto theirs) {
    check.mismatches.push_back("record " + std::to_string(r) + ": " + what + " " + std::to_string(ours) +
                               " != " + std::to_string(theirs));
  };
  for (std::uint64_t r = 0; r < count; ++r) {
    ++check.records;
    const OracleRecord expected = oracle.Record(r);
    const bool parsed = reader.ParseMftRecord(static_cast<std::int64_t>(r), true) == 1;
    if (parsed != expected.inUse) {
      mismatch(r, "in use", parsed, expected.inUse);
      continue;
    }
    if (!parsed) continue;
    const unsigned char* record = reader.currentRecord();
    std::uint64_t lsn = 0;
    // Copied bytewise because the record buffer need not be aligned for a 64-bit read.
    std::copy(record + 8, record + 16, reinterpret_cast<unsigned char*>(&lsn));
    if (lsn != expected.lsn) mismatch(r, "LSN", lsn, expected.lsn);
    if (reader.currentBaseRecord() != expected.baseRecord)
      mismatch(r, "base record", reader.currentBaseRecord(), expected.baseRecord);
    // An extension record holds only part of a file's attributes; name and clusters are compared
    // at its base record.
    if (expected.baseRecord != 0) continue;
    const int index = reader.indexFlag();
    std::u16string name;
    GetFileNameForRecord(reader, &name);
    // The name lookup must leave the reader on record r, as the cluster count below works on the
    // current record.
    if (reader.currentRecordNumber() != static_cast<std::int64_t>(r))
      mismatch(r, "current record after the name", reader.currentRecordNumber(), r);
    if (name != expected.name)
      check.mismatches.push_back("record " + std::to_string(r) + ": name \"" + Utf8(name) + "\" != \"" +
                                 Utf8(expected.name) + "\"");
    std::uint64_t metadata = 0, data = 0;
    GetClusterCount(reader, &metadata, &data);
    if (data != expected.dataClusters) mismatch(r, "data clusters", data, expected.dataClusters);
    if ((index != 0) != expected.indexAllocation) mismatch(r, "index flag", index, expected.indexAllocation);
  }
  return check;
}

}  // namespace testbed
