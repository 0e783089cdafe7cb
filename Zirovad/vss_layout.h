// The on-disk shadow-storage structures as the reader uses them: the volume header at 7680, the
// 16 KiB catalog and store blocks, their entries and descriptors (byte offsets, little-endian, i64
// signed). Constants and field readers on the caller's bytes only; safe from any thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "winsim/storage/byte_layout.h"
#include "winsim/storage/disk_layout.h"

namespace zirovad::vss {

// A GUID in its on-disk (Windows memory) layout.
using Guid = winsim::storage::GuidBytes;

// {3808876b-c176-4e48-b7ae-04046e6cc752}
inline constexpr Guid kVssIdentifier = {0x6b, 0x87, 0x08, 0x38, 0x76, 0xc1, 0x48, 0x4e,
                                        0xb7, 0xae, 0x04, 0x04, 0x6e, 0x6c, 0xc7, 0x52};

inline constexpr std::int64_t kVolumeHeaderOffset = 7680;
inline constexpr std::uint32_t kVolumeHeaderSize = 512;
inline constexpr std::uint32_t kBlockSize = 16384;
// Reads start on this bound; the reader's aligned buffer holds one block.
inline constexpr std::int64_t kReadAlignment = 4096;

// VOLUME_HEADER
inline constexpr std::size_t kHeaderVssIdentifier = 0;
inline constexpr std::size_t kHeaderVersion = 16;
inline constexpr std::size_t kHeaderType = 20;
inline constexpr std::size_t kHeaderCurrentOffset = 24;
inline constexpr std::size_t kHeaderUnknown1 = 32;
inline constexpr std::size_t kHeaderUnknown2 = 40;
inline constexpr std::size_t kHeaderCatalogOffset = 48;
inline constexpr std::size_t kHeaderMaximumSize = 56;
inline constexpr std::size_t kHeaderVolumeIdentifier = 64;
inline constexpr std::size_t kHeaderStorageVolumeIdentifier = 80;
inline constexpr std::size_t kHeaderUnknown3 = 96;

// Block headers (catalog and store blocks share the first 48 bytes).
inline constexpr std::size_t kBlockHeaderSize = 128;
inline constexpr std::size_t kBlockVssIdentifier = 0;
inline constexpr std::size_t kBlockVersion = 16;
inline constexpr std::size_t kBlockType = 20;
inline constexpr std::size_t kBlockRelativeOffset = 24;
inline constexpr std::size_t kBlockCurrentOffset = 32;
inline constexpr std::size_t kBlockNextOffset = 40;
inline constexpr std::size_t kStoreInformationSize = 48;

// Catalog entries: 127 of 128 bytes after the header.
inline constexpr std::size_t kCatalogEntrySize = 128;
inline constexpr std::size_t kCatalogEntries = 127;
inline constexpr std::size_t kEntryType = 0;
inline constexpr std::int64_t kEntryTypeLargestKnown = 15;
inline constexpr std::int64_t kEntryTypeVolume = 2;  // volume size, store id, sequence
inline constexpr std::size_t kEntryVolumeSize = 8;
inline constexpr std::size_t kEntryStoreIdentifier = 16;  // types 2 and 3
inline constexpr std::size_t kEntrySequenceNumber = 32;
inline constexpr std::int64_t kEntryTypeStore = 3;  // the store's three chains
inline constexpr std::size_t kEntryBlockListOffset = 8;
inline constexpr std::size_t kEntryStoreHeaderOffset = 32;
inline constexpr std::size_t kEntryBitmapOffset = 48;

// Store blocks' payloads.
inline constexpr std::size_t kShadowCopyIdentifier = 144;  // in a store header block
inline constexpr std::size_t kStoreHeaderTestedBytes = 256;  // an all-zero start means an empty header
inline constexpr std::size_t kDescriptorSize = 32;
inline constexpr std::size_t kDescriptors = 508;
inline constexpr std::size_t kDescriptorSourceOffset = 0;
inline constexpr std::size_t kBitmapPayloadBytes = kBlockSize - kBlockHeaderSize;  // 16256
inline constexpr std::int64_t kBlocksPerBitmapBlock = static_cast<std::int64_t>(kBitmapPayloadBytes) * 8;  // 130048

// The unprotected blocks' bitmap covers the volume size rounded up to this.
inline constexpr std::int64_t kBitmapSizeUnit = 16 * 1024 * 1024;

inline std::int64_t I64(const unsigned char* bytes, std::size_t at) {
  return winsim::storage::GetLe<std::int64_t>(bytes, at);
}
inline std::int32_t I32(const unsigned char* bytes, std::size_t at) {
  return winsim::storage::GetLe<std::int32_t>(bytes, at);
}
inline Guid GuidAt(const unsigned char* bytes, std::size_t at) {
  Guid guid;
  std::memcpy(guid.data(), bytes + at, guid.size());
  return guid;
}

}  // namespace zirovad::vss
