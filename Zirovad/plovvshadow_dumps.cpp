// CPlovvshadow: the dumps of the structures on standard output, and FormatGuid.
#include <cstdio>

#include "Zirovad/plovvshadow.h"

namespace zirovad {
namespace {

// `bytes` is the start of the structure and `at` the field's offset in it, as in the two helpers
// below, so the dumps work on raw blocks without a struct laid over them.
void PrintGuid(const char* label, const unsigned char* bytes, std::size_t at) {
  std::printf("%s%s   \n", label, CPlovvshadow::FormatGuid(vss::GuidAt(bytes, at)).c_str());
}
void PrintI32(const char* label, const unsigned char* bytes, std::size_t at) {
  // The cast matches %ld whatever the width of long, which always holds a 32-bit value.
  std::printf("%s%ld  \n", label, static_cast<long>(vss::I32(bytes, at)));
}
void PrintI64(const char* label, const unsigned char* bytes, std::size_t at) {
  std::printf("%s%lld \n", label, static_cast<long long>(vss::I64(bytes, at)));
}

// The fields every block and the volume header begin with.
void PrintIdentity(const unsigned char* bytes) {
  PrintGuid("    guidVssIdentifier:                ", bytes, vss::kBlockVssIdentifier);
  PrintI32("    i32Version:                       ", bytes, vss::kBlockVersion);
  PrintI32("    i32Type:                          ", bytes, vss::kBlockType);
}

}  // namespace

std::string CPlovvshadow::FormatGuid(const vss::Guid& g) {
  // The text is 38 characters long: 32 digits, four hyphens and two braces. With the terminator
  // that makes 39, so it fits.
  char text[40];
  // The first three groups are little-endian numbers and the last eight bytes are printed in
  // stored order. The bytes 00 11 22 up to FF give {33221100-5544-7766-8899-AABBCCDDEEFF}.
  std::snprintf(text, sizeof text, "{%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                winsim::storage::GetLe<std::uint32_t>(g.data(), 0),
                winsim::storage::GetLe<std::uint16_t>(g.data(), 4),
                winsim::storage::GetLe<std::uint16_t>(g.data(), 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return text;
}

void CPlovvshadow::DumpVolumeHeader(const unsigned char* header) {
  // The header sits at a fixed place on every volume, so the constant is printed and no offset is
  // passed in.
  std::printf("  VOLUME_HEADER at %lld                    \n", static_cast<long long>(vss::kVolumeHeaderOffset));
  PrintIdentity(header);
  PrintI64("    i64CurrentOffset:                 ", header, vss::kHeaderCurrentOffset);
  PrintI64("    i64Unknown1:                      ", header, vss::kHeaderUnknown1);
  PrintI64("    i64Unknown2:                      ", header, vss::kHeaderUnknown2);
  PrintI64("    i64CatalogOffset:                 ", header, vss::kHeaderCatalogOffset);
  PrintI64("    i64MaximumSize:                   ", header, vss::kHeaderMaximumSize);
  PrintGuid("    guidVolumeIdentifier:             ", header, vss::kHeaderVolumeIdentifier);
  PrintGuid("    guidStorageVolumeIdentifier:      ", header, vss::kHeaderStorageVolumeIdentifier);
  PrintI32("    i32Unknown3:                      ", header, vss::kHeaderUnknown3);
  // Standard output may be buffered; flushing makes the dump visible at once, even if the process
  // ends abnormally afterwards.
  std::fflush(stdout);
}

void CPlovvshadow::DumpCatalogHeader(const unsigned char* block, std::int64_t offset) {
  // This is the offset the caller gives, while the offsets below come from the block itself, so a
  // block that records a different position shows up in the dump.
  std::printf("  CATALOG_HEADER at %lld                   \n", static_cast<long long>(offset));
  PrintIdentity(block);
  PrintI64("    i64RelativeOffset:                ", block, vss::kBlockRelativeOffset);
  PrintI64("    i64CurrentOffset:                 ", block, vss::kBlockCurrentOffset);
  PrintI64("    i64NextOffset:                    ", block, vss::kBlockNextOffset);
  std::fflush(stdout);
}

void CPlovvshadow::DumpStoreBlockHeader(const unsigned char* block) {
  std::printf("  STORE_BLOCK_HEADER at %lld               \n", 0LL);
  PrintIdentity(block);
  PrintI64("    i64RelativeBlockOffset:           ", block, vss::kBlockRelativeOffset);
  PrintI64("    i64CurrentBlockOffset:            ", block, vss::kBlockCurrentOffset);
  PrintI64("    i64NextBlockOffset:               ", block, vss::kBlockNextOffset);
  // The one field printed here beyond those of a catalog block, so `block` must reach at least to
  // its end.
  PrintI64("    i64SizeOfStoreInformation:        ", block, vss::kStoreInformationSize);
  std::fflush(stdout);
}

}  // namespace zirovad
