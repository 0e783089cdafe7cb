// Facts of the NTFS reader's current record that change detection decides by: its LSN, bytes in use,
// $STANDARD_INFORMATION attributes and whether it has clusters at all. Functions only.
#pragma once

#include <cstdint>
#include <cstring>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/ntfs/ntfs_records.h"

namespace record_facts {

inline constexpr std::size_t kBytesInUseOffset = 0x18;
inline constexpr std::size_t kStandardAttributesOffset = 32;

template <class T>
T ReadLe(const unsigned char* p) {
  T v{};
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::int64_t Lsn(const newNTFS& reader) {
  return reader.currentRecord() ? ReadLe<std::int64_t>(reader.currentRecord() + ntfs::kRecordLsn) : 0;
}
inline std::int64_t BytesInUse(const newNTFS& reader) {
  return reader.currentRecord() ? ReadLe<std::uint32_t>(reader.currentRecord() + kBytesInUseOffset) : 0;
}
inline std::uint32_t Attributes(const newNTFS& reader) {
  return reader.standardInformation() ? ReadLe<std::uint32_t>(reader.standardInformation() + kStandardAttributesOffset)
                                      : 0;
}
// No non-resident attribute and no extension record.
inline bool IsResident(const newNTFS& reader) {
  return reader.metadataRuns().empty() && reader.dataRuns().empty() && reader.extensionEntries().empty();
}

}  // namespace record_facts
