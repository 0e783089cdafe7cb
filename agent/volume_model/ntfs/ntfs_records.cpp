/*
 * Checks raw FILE records, puts back the bytes the update sequence displaced, and turns mapping
 * pairs into absolute runs. IsTornRecord has to run before ApplyUpdateSequence, which overwrites
 * the stride ends it compares. Both use the same range check, so they agree on which array offsets
 * are usable. DecodeDataRuns needs bytes from a record already fixed up, since pairs lying across
 * a stride end would otherwise contain the sequence number.
 */
#include "agent/volume_model/ntfs/ntfs_records.h"

namespace ntfs {

bool IsAcceptedSignature(const unsigned char* record) {
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  return std::memcmp(record, "FILE", 4) == 0 || std::memcmp(record, "BAAD", 4) == 0 ||
         std::memcmp(record, kZero, 4) == 0;
}

namespace {

// The size test comes first so that the unsigned subtraction cannot wrap. For 1024 bytes there are
// 2 strides, and the offset must be below 1018.
bool UpdateSequenceInRange(const unsigned char* record, std::uint32_t size) {
  const std::uint32_t strides = size / kUpdateSequenceStride;
  const std::uint32_t usa = Le<std::uint16_t>(record + kRecordUsaOffset);
  return size >= 2 * strides + 2 && usa < size - 2 * strides - 2;
}

}  // namespace

bool IsTornRecord(const unsigned char* record, std::uint32_t size) {
  // False here means the check could not be made, not that the record is whole;
  // ApplyUpdateSequence refuses the same record.
  if (!UpdateSequenceInRange(record, size)) return false;
  const unsigned char* number = record + Le<std::uint16_t>(record + kRecordUsaOffset);
  for (std::uint32_t k = 1; k <= size / kUpdateSequenceStride; ++k)
    if (std::memcmp(record + kUpdateSequenceStride * k - 2, number, 2) != 0) return true;
  return false;
}

bool ApplyUpdateSequence(unsigned char* record, std::uint32_t size) {
  if (size < kRecordUsaOffset + 2) return false;  // no room for the array's offset
  const std::uint32_t strides = size / kUpdateSequenceStride;
  const std::uint32_t usa = Le<std::uint16_t>(record + kRecordUsaOffset);
  if (!UpdateSequenceInRange(record, size)) return false;
  for (std::uint32_t k = 1; k <= strides; ++k) {
    // The whole entry is read before the stride end is written: near the end they may overlap.
    const std::uint16_t entry = Le<std::uint16_t>(record + usa + 2 * k);
    std::memcpy(record + kUpdateSequenceStride * k - 2, &entry, sizeof entry);
  }
  return true;
}

namespace {

// The little-endian field of `size` bytes at p, sign-extended from its last byte when `sign`.
std::uint64_t Field(const unsigned char* p, unsigned size, bool sign) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  // One byte FE becomes -2. Eight-byte fields need no extension, and a shift by 64 would be
  // undefined.
  if (sign && size < 8 && (p[size - 1] & 0x80)) value |= ~std::uint64_t{0} << (8 * size);
  return value;
}

}  // namespace

// From VCN 0, the bytes 11 08 14 11 04 FC 00 give 8 clusters at LCN 20, then 4 at LCN 16 with VCN
// 8.
bool DecodeDataRuns(const unsigned char* pairs, std::size_t length, std::int64_t startVcn,
                    std::vector<DecodedRun>* runs) {
  runs->clear();
  std::int64_t vcn = startVcn;
  std::int64_t lcn = 0;
  std::size_t at = 0;
  while (true) {
    if (at >= length) break;  // no end marker inside the attribute
    const unsigned char header = pairs[at];
    if (header == 0) return true;
    const unsigned lengthSize = header & 0x0F;
    const unsigned offsetSize = header >> 4;
    if (lengthSize == 0 || lengthSize > 8 || offsetSize > 8) break;
    if (length - at - 1 < lengthSize + offsetSize) break;
    const std::uint64_t count = Field(pairs + at + 1, lengthSize, false);
    if (count == 0 || count > static_cast<std::uint64_t>(INT64_MAX)) break;
    const std::int64_t clusters = static_cast<std::int64_t>(count);
    // A sparse run leaves `lcn` alone, so the next offset counts from the last run that had one.
    if (offsetSize != 0) {
      const auto delta = static_cast<std::int64_t>(Field(pairs + at + 1 + lengthSize, offsetSize, true));
      if (__builtin_add_overflow(lcn, delta, &lcn)) break;
      runs->push_back({vcn, lcn, clusters});
    }
    if (__builtin_add_overflow(vcn, clusters, &vcn)) break;
    at += 1 + lengthSize + offsetSize;
  }
  // Every break above is a refusal and ends here, so no partial list is returned.
  runs->clear();
  return false;
}

}  // namespace ntfs
