// The NTFS on-disk structures the reader decodes: FILE record headers, the update sequence, attribute
// headers and mapping pairs. Every function reads only inside the byte range it is given, so damaged
// or crafted records from a snapshot give a refusal, never a read past a buffer. Functions only; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ntfs {

inline constexpr std::uint32_t kAttributeStandardInformation = 0x10;
inline constexpr std::uint32_t kAttributeList = 0x20;
inline constexpr std::uint32_t kAttributeFileName = 0x30;
inline constexpr std::uint32_t kAttributeData = 0x80;
inline constexpr std::uint32_t kAttributeIndexAllocation = 0xA0;
inline constexpr std::uint32_t kAttributeBitmap = 0xB0;
inline constexpr std::uint32_t kAttributeEnd = 0xFFFFFFFF;

// FILE record header.
inline constexpr std::size_t kRecordUsaOffset = 4;
inline constexpr std::size_t kRecordLsn = 8;
inline constexpr std::size_t kRecordSequence = 16;
inline constexpr std::size_t kRecordFirstAttribute = 20;
inline constexpr std::size_t kRecordFlags = 22;
inline constexpr std::size_t kRecordBaseReference = 32;
inline constexpr std::uint16_t kRecordInUse = 0x1;
inline constexpr std::uint16_t kRecordDirectory = 0x2;

// Attribute headers: resident ones need 24 bytes, non-resident ones 64.
inline constexpr std::size_t kResidentHeader = 24;
inline constexpr std::size_t kNonResidentHeader = 64;
inline constexpr std::size_t kUpdateSequenceStride = 512;

// $FILE_NAME value: name length (characters) at 64, namespace at 65, UTF-16 name from 66.
inline constexpr std::size_t kFileNameLength = 64;
inline constexpr std::size_t kFileNameNamespace = 65;
inline constexpr std::size_t kFileNameText = 66;
// $STANDARD_INFORMATION value: the file attributes at 32 (4 bytes).
inline constexpr std::size_t kStandardInformationMinimum = 36;
// Attribute-list entries: 0 type, 4 length (16 bits), 6 name length, 8 start VCN, 16 reference, 24 id.
inline constexpr std::size_t kListEntryMinimum = 26;
inline constexpr std::size_t kListEntryCopy = 32;

// File references: the record number in the low 48 bits, the sequence number in the top 16.
inline constexpr std::uint64_t kRecordNumberMask = 0x0000FFFFFFFFFFFFull;

template <typename T>
T Le(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// True for "FILE", "BAAD" or four zero bytes: the record signatures the reader accepts as read.
bool IsAcceptedSignature(const unsigned char* record);

// Writes the update-sequence entries over the last two bytes of each 512-byte stride of a record of
// `size` bytes (size / 512 strides), when the array's offset u at byte 4 satisfies
// u < size - 2n - 2; it does not compare the update sequence number (IsTornRecord does). False, and
// the record left as it was, when the offset is out of range or the record too short to hold it.
bool ApplyUpdateSequence(unsigned char* record, std::uint32_t size);

// True when a record as read from the disk (before ApplyUpdateSequence) has an array offset in range
// and some stride's last two bytes differ from the update sequence number (the array's first entry):
// its strides come from different writes, as after a crash in the middle of one, and none of its
// fields can be trusted.
bool IsTornRecord(const unsigned char* record, std::uint32_t size);

struct DecodedRun {
  std::int64_t vcn = 0;
  std::int64_t lcn = 0;
  std::int64_t clusters = 0;
};

// Decodes the mapping pairs in [pairs, pairs + length): each header byte gives the sizes of an unsigned
// length and a signed LCN offset relative to the previous run; a header byte of 0 ends the list.
// Sparse runs (offset size 0) are left out but advance the VCN, which starts at `startVcn`. False
// (runs cleared) when the list runs past its bytes, a length field has size 0 or a size above 8, a
// length is 0 or negative, or a VCN or LCN sum overflows.
bool DecodeDataRuns(const unsigned char* pairs, std::size_t length, std::int64_t startVcn,
                    std::vector<DecodedRun>* runs);

}  // namespace ntfs
