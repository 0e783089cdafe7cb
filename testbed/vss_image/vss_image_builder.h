// VssImageBuilder: writes a synthetic shadow storage (volume header, catalog chain, each store's
// header, block-list and bitmap chains, its copied blocks) into a built volume's image, in place and
// keeping it sparse, in the form an independent reader (libvshadow) accepts; fault knobs patch an
// image so written; a manifest keeps what that reader cannot show (the stores' sequence numbers).
// Functions on files only; safe from several threads on distinct images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/storage/disk_layout.h"

namespace testbed::vss {

using Guid = winsim::storage::GuidBytes;

inline constexpr std::int64_t kBlockSize = 16384;
inline constexpr std::int64_t kHeaderOffset = 7680;
inline constexpr std::int64_t kDescriptorsPerBlock = 508;
inline constexpr std::int64_t kBitsPerBitmapBlock = 130048;

// {3808876b-c176-4e48-b7ae-04046e6cc752}
Guid VssIdentifier();
// The GUID a text spells ("{...}" or bare); throws std::invalid_argument when it spells none.
Guid MakeGuid(std::string_view text);
// "{...}" in lower case.
std::string GuidText(const Guid& guid);

// A byte range of the volume that blocks may be placed in; offset and length multiples of 4096.
struct Area {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Store {
  Guid storeId{};
  Guid copyId{};     // the snapshot's shadow copy id (store header block offset 144)
  Guid copySetId{};
  std::int64_t sequence = 0;
  std::uint64_t creationTime = 0;  // FILETIME; libvshadow refuses two stores of one time
  std::int64_t volumeSize = 0;
  // The block list: source offsets of the 16 KiB blocks whose old contents the store holds (each gets
  // a data block of its own in the storage area, filled with a pattern).
  std::vector<std::int64_t> changedOffsets;
  // The bitmap: the volume's 16 KiB blocks the snapshot left unprotected.
  std::vector<std::int64_t> unprotectedBlocks;
  // The bitmap chain's length; 0: as many blocks as the volume size needs (at least one).
  int bitmapBlocks = 0;
  // Where the store's blocks go (header, block list, bitmap, then the copied blocks' data), in this
  // order through these byte ranges of the volume (a store file's clusters, say); empty: after the
  // blocks placed before it.
  std::vector<Area> area;
  // False leaves the copied blocks' data unwritten (holes of the sparse image), for stores far
  // larger than the disk space a test may take.
  bool writeData = true;
};

// Store `n` (1..9) of a test: ids {51000000-...-00000000000n}, copy id {c0000000-...-00000000000n}, copy set
// id {5e000000-...}, sequence n, a creation time n hours after a fixed one, and these 16 KiB blocks
// copied away (changedOffsets = block x 16384) and left unprotected.
Store NumberedStore(int n, std::int64_t volumeSize, const std::vector<std::int64_t>& changedBlocks,
                    std::vector<std::int64_t> unprotectedBlocks);

// One catalog entry: a store's type-2 (size, id, sequence) or type-3 (its three chains) entry, or a
// bare entry of any type (the type at 0, a non-zero byte at 8, the rest zero).
struct CatalogEntry {
  enum class Kind { kVolume, kChains, kBare };
  Kind kind = Kind::kBare;
  std::size_t store = 0;  // kVolume and kChains: index into the stores
  std::int64_t type = 0;  // kBare
};

struct VolumeDesign {
  Guid vssIdentifier = VssIdentifier();
  Guid volumeId{};
  Guid storageVolumeId{};  // the volume whose catalog holds the stores' chains (itself, usually)
  bool hasCatalog = true;  // false: the header's catalog offset is 0
  std::int64_t areaOffset = 1 << 20;  // the blocks are laid from here on, 16 KiB apart
  // Where the catalog blocks go, as Store::area; empty: from areaOffset on.
  std::vector<Area> catalogArea;
  std::vector<Store> stores;
  // The catalog chain block by block; empty: one block with each store's type-2 then type-3 entry.
  std::vector<std::vector<CatalogEntry>> catalog;
};

// Where the blocks went. A store gets its chains only when the catalog holds its type-3 entry.
struct StoreLayout {
  std::int64_t header = 0;
  std::vector<std::int64_t> blockList;
  std::vector<std::int64_t> bitmap;
  std::vector<std::int64_t> data;  // by changed offset
};
struct Layout {
  std::vector<std::int64_t> catalog;
  std::vector<StoreLayout> stores;  // by store index
  std::int64_t end = 0;             // the first byte after the area
};

// Writes the structures of `design` into `image` (the volume's image file, which must hold the area)
// and gives their places. Throws std::runtime_error when the image cannot be written or an area is
// too small for its blocks. The same design with more stores after the first ones places those first
// ones where it placed them before.
Layout WriteShadowStorage(const std::filesystem::path& image, const VolumeDesign& design);

// The byte pattern of live block `block` (a volume's 16 KiB block `block` filled by WriteLiveBlocks) and of
// the data block the store keeps for a changed offset: never zero, distinct per block.
std::string BlockPattern(std::int64_t block, char salt);
// Fills these 16 KiB blocks of the volume with BlockPattern(block, 'L').
void WriteLiveBlocks(const std::filesystem::path& image, const std::vector<std::int64_t>& blocks);

// Fault knobs on a written image.
void WriteBytes(const std::filesystem::path& image, std::int64_t offset, std::string_view bytes);
void WriteI64(const std::filesystem::path& image, std::int64_t offset, std::int64_t value);
void ZeroBytes(const std::filesystem::path& image, std::int64_t offset, std::int64_t length);
// A block's next offset (the chain loops, ends, or goes off its bounds).
void SetNextOffset(const std::filesystem::path& image, std::int64_t block, std::int64_t next);
// A block's or the header's first 16 bytes.
void SetIdentifier(const std::filesystem::path& image, std::int64_t block, const Guid& identifier);
// Descriptor `index` of a block-list block: its source offset.
void SetDescriptorSource(const std::filesystem::path& image, std::int64_t listBlock, int index, std::int64_t source);
// An i64 field of catalog entry `index` of a catalog block.
void SetEntryField(const std::filesystem::path& image, std::int64_t catalogBlock, int index, int field,
                   std::int64_t value);

// The manifest ("vss_manifest.json" under a machine root): per volume its GUID, image (relative to
// the root) and stores with their ids, copy ids, sequence numbers, copied blocks' source offsets and
// unprotected blocks. Entries are added or replaced.
std::filesystem::path ManifestPath(const std::filesystem::path& machineRoot);
void RecordInManifest(const std::filesystem::path& machineRoot, const Guid& volumeGuid,
                      const std::filesystem::path& image, const std::vector<Store>& stores);

// The image of the volume with that GUID in the machine's profile (storage/vol<N>.img).
std::filesystem::path VolumeImage(const std::filesystem::path& machineRoot, const Guid& volumeGuid);

// A design as the builder's command reads it (JSON): {"volume_id", "storage_volume_id", "area_offset",
// "catalog_area": [[offset, length], ...], "stores": [{"store_id", "copy_id", "copy_set_id",
// "sequence", "creation_time", "volume_size", "changed_offsets": [...], "unprotected_blocks": [...],
// "area": [[offset, length], ...], "write_data"}]}; GUIDs as texts, the volume's ids default to
// `volumeGuid`. Throws std::invalid_argument naming the member that is wrong.
VolumeDesign DesignFromJson(const std::string& json, const Guid& volumeGuid);
// The layout as JSON: {"catalog": [...], "stores": [{"header", "block_list": [...], "bitmap": [...],
// "data": [...]}], "end"}.
std::string LayoutJson(const Layout& layout);

}  // namespace testbed::vss
