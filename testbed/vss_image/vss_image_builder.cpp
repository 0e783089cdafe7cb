/*
 * Writes Volume Shadow Copy storage into an existing volume image and damages chosen fields of it
 * afterwards. WriteShadowStorage works in two passes: it first gives every block its offset, then
 * writes the volume header, the catalog and the chains of the stores, because headers and entries
 * hold the offsets of other blocks. The Layout it returns supplies the offsets that the patch
 * functions take. These open the image anew for each call, so the image file is all they share.
 * Further functions turn JSON into a design and a layout into JSON, find a volume's image through
 * the machine profile and record stores in a manifest.
 */
#include "testbed/vss_image/vss_image_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "winsim/storage/byte_layout.h"

namespace testbed::vss {
namespace {

namespace fs = std::filesystem;
using winsim::storage::PutBytes;
using winsim::storage::PutLe;

// Record types libvshadow checks.
constexpr std::int32_t kVersion = 1;
constexpr std::int32_t kTypeVolumeHeader = 1;
constexpr std::int32_t kTypeCatalog = 2;
constexpr std::int32_t kTypeBlockList = 3;
constexpr std::int32_t kTypeStoreHeader = 4;
constexpr std::int32_t kTypeBitmap = 6;
constexpr std::int64_t kEntryVolumeFlags = 0x40;  // type-2 entry, at 40
// The payload of catalog, block list and bitmap blocks starts here, and the patch functions count
// from it as well.
constexpr std::size_t kBlockHeader = 128;

// Owns one descriptor, so copying is deleted: two owners would close it twice.
class ImageFile {
 public:
  // The image must exist already, as nothing here creates it. It is not truncated either, so bytes
  // outside the written ranges stay as they were.
  explicit ImageFile(const fs::path& image) : path_(image), fd_(::open(image.c_str(), O_WRONLY)) {
    if (fd_ < 0) throw std::runtime_error("vss image: cannot open " + image.string());
  }
  ~ImageFile() { ::close(fd_); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  // pwrite takes an absolute offset, so the order of the writes does not matter. A short write
  // counts as a failure, just as an error does. An offset beyond the end would make the file
  // longer.
  void Write(std::int64_t offset, std::string_view bytes) {
    if (offset < 0 || ::pwrite(fd_, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("vss image: cannot write " + path_.string() + " at " + std::to_string(offset));
  }

 private:
  fs::path path_;
  int fd_;
};

std::string GuidBytesText(const Guid& guid) { return std::string(reinterpret_cast<const char*>(guid.data()), 16); }

// The first 48 bytes of a catalog or store block.
std::string BlockHeader(std::int32_t type, std::int64_t relative, std::int64_t current, std::int64_t next) {
  // relative is the block's place within its chain in bytes, current its offset on the volume, and
  // next the offset of the following block, 0 at the end. For a chain of two blocks at A and B,
  // the first has relative 0 and next B, the second relative 16384 and next 0.
  std::string block(kBlockSize, '\0');
  PutBytes(block, 0, VssIdentifier().data(), 16);
  PutLe<std::int32_t>(block, 16, kVersion);
  PutLe<std::int32_t>(block, 20, type);
  PutLe<std::int64_t>(block, 24, relative);
  PutLe<std::int64_t>(block, 32, current);
  PutLe<std::int64_t>(block, 40, next);
  return block;
}

// Writes one chain: block i at offsets[i], its payload from payload(i).
template <class Payload>
void WriteChain(ImageFile& file, std::int32_t type, const std::vector<std::int64_t>& offsets, Payload payload) {
  // Payloads are called in chain order and may change all of the block, header included, before it
  // is written. Since whole blocks are written, nothing older shows through behind a short
  // payload.
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::int64_t next = i + 1 < offsets.size() ? offsets[i + 1] : 0;
    std::string block = BlockHeader(type, static_cast<std::int64_t>(i) * kBlockSize, offsets[i], next);
    payload(i, block);
    file.Write(offsets[i], block);
  }
}

// The count in front is in bytes, not characters, and no terminator follows. "testbed-machine" has
// 15 characters, so the count is 30 and the text takes 32 bytes in all. Each char becomes one
// UTF-16 unit, which is right for ASCII.
void PutUtf16(std::string& out, std::size_t at, std::string_view ascii) {
  PutLe<std::uint16_t>(out, at, static_cast<std::uint16_t>(ascii.size() * 2));
  for (std::size_t i = 0; i < ascii.size(); ++i) PutLe<std::uint16_t>(out, at + 2 + 2 * i, ascii[i]);
}

// The store id at 16 is what joins a store's two entries, even when they stand in catalogs of
// different volumes. A chains entry needs the layout to be complete: front() requires a block list
// and a bitmap of at least one block, which the placing pass gives to each store with such an
// entry. Bare entries are built by the caller.
std::string Entry(const Store& store, const StoreLayout& layout, CatalogEntry::Kind kind) {
  std::string entry(128, '\0');
  if (kind == CatalogEntry::Kind::kVolume) {
    PutLe<std::int64_t>(entry, 0, 2);
    PutLe<std::int64_t>(entry, 8, store.volumeSize);
    PutBytes(entry, 16, store.storeId.data(), 16);
    PutLe<std::int64_t>(entry, 32, store.sequence);
    PutLe<std::int64_t>(entry, 40, kEntryVolumeFlags);
    PutLe<std::uint64_t>(entry, 48, store.creationTime);
  } else {
    PutLe<std::int64_t>(entry, 0, 3);
    PutLe<std::int64_t>(entry, 8, layout.blockList.front());
    PutBytes(entry, 16, store.storeId.data(), 16);
    PutLe<std::int64_t>(entry, 32, layout.header);
    PutLe<std::int64_t>(entry, 48, layout.bitmap.front());
  }
  return entry;
}

// Hands out 16 KiB blocks from a list of areas, in order; throws when they are used up.
class BlockPlacer {
 public:
  // The placer keeps a reference, so the areas have to outlive it.
  explicit BlockPlacer(const std::vector<Area>& areas) : areas_(areas) {}
  // No areas were given: the caller places the blocks itself.
  bool empty() const { return areas_.empty(); }
  // A block is not split across areas: what is left at the end of one is skipped. An area of 40960
  // bytes gives blocks at 0 and 16384, and the last 8192 bytes stay unused. Alignment is checked
  // when an area is reached, so a later area that is not needed is not checked.
  std::int64_t Take() {
    while (index_ < areas_.size()) {
      const Area& a = areas_[index_];
      if (a.offset % 4096 != 0 || a.length % 4096 != 0) throw std::invalid_argument("vss image: an area off 4096");
      if (used_ + kBlockSize <= a.length) {
        const std::int64_t at = a.offset + used_;
        used_ += kBlockSize;
        return at;
      }
      ++index_;
      used_ = 0;
    }
    throw std::runtime_error("vss image: the area is too small for its blocks");
  }

 private:
  const std::vector<Area>& areas_;
  std::size_t index_ = 0;
  std::int64_t used_ = 0;
};

// All entries go into one block. Behind its header it has room for 127 entries of 128 bytes,
// enough for 63 stores; with more, the design has to spread them over blocks of its own.
std::vector<std::vector<CatalogEntry>> DefaultCatalog(const VolumeDesign& design) {
  std::vector<CatalogEntry> entries;
  for (std::size_t s = 0; s < design.stores.size(); ++s) {
    entries.push_back({CatalogEntry::Kind::kVolume, s, 0});
    entries.push_back({CatalogEntry::Kind::kChains, s, 0});
  }
  return {entries};
}

}  // namespace

Guid VssIdentifier() { return MakeGuid("{3808876b-c176-4e48-b7ae-04046e6cc752}"); }

Guid MakeGuid(std::string_view text) {
  Guid guid{};
  if (!winsim::storage::ParseGuid(text, &guid)) throw std::invalid_argument("not a GUID: " + std::string(text));
  return guid;
}

// Narrowing each character is right because the text of a GUID is ASCII.
std::string GuidText(const Guid& guid) {
  const std::wstring wide = winsim::storage::GuidText(guid);
  return std::string(wide.begin(), wide.end());
}

// The number becomes the last digit of three ids, hence the limit to 1..9: store 5 has the copy id
// {c0000000-0000-4000-8000-000000000005}. Both lists take block numbers, but the changed ones are
// stored as byte offsets, so 21 becomes 344064, while the unprotected ones stay block numbers.
Store NumberedStore(int n, std::int64_t volumeSize, const std::vector<std::int64_t>& changedBlocks,
                    std::vector<std::int64_t> unprotectedBlocks) {
  if (n < 1 || n > 9) throw std::invalid_argument("store number out of 1..9");
  const std::string digit = std::to_string(n);
  Store s;
  s.storeId = MakeGuid("{51000000-0000-4000-8000-00000000000" + digit + "}");
  s.copyId = MakeGuid("{c0000000-0000-4000-8000-00000000000" + digit + "}");
  s.copySetId = MakeGuid("{5e000000-0000-4000-8000-00000000000" + digit + "}");
  s.sequence = n;
  s.creationTime = 133500000000000000ULL + static_cast<std::uint64_t>(n) * 36000000000ULL;  // 2024, an hour apart
  s.volumeSize = volumeSize;
  for (const std::int64_t b : changedBlocks) s.changedOffsets.push_back(b * kBlockSize);
  s.unprotectedBlocks = std::move(unprotectedBlocks);
  return s;
}

// Each word tells its block and its place. i + salt stays below 65536, so the block number is
// alone in the bits from 16 up. For block 2 and salt 'L' (0x4c) the first word is 0x20000 ^ 0x4c ^
// 0x5a5a = 0x25a16. Two salts give different words at every place of the same block.
std::string BlockPattern(std::int64_t block, char salt) {
  std::string bytes(kBlockSize, '\0');
  for (std::int64_t i = 0; i < kBlockSize; i += 8) PutLe<std::int64_t>(bytes, i, (block << 16) ^ (i + salt) ^ 0x5a5a);
  return bytes;
}

// The salt 'L' differs from the lower-case letters of the stores' copies, which start at 'a', so a
// live block and a saved copy of it can be told apart.
void WriteLiveBlocks(const fs::path& image, const std::vector<std::int64_t>& blocks) {
  ImageFile file(image);
  for (const std::int64_t b : blocks) file.Write(b * kBlockSize, BlockPattern(b, 'L'));
}

Layout WriteShadowStorage(const fs::path& image, const VolumeDesign& design) {
  const auto catalogDesign = design.catalog.empty() ? DefaultCatalog(design) : design.catalog;
  // Every structure without areas of its own takes its blocks from this one offset, in the order
  // of the calls to place. Changing that order moves all later blocks, and with them offsets that
  // tests compute themselves, such as the catalog at the start of the area.
  std::int64_t next = design.areaOffset;
  // Blocks from the running offset, or from a structure's own areas.
  const auto place = [&](BlockPlacer* own, std::size_t count) {
    std::vector<std::int64_t> offsets;
    for (std::size_t i = 0; i < count; ++i) {
      if (own != nullptr && !own->empty()) {
        offsets.push_back(own->Take());
      } else {
        offsets.push_back(next);
        next += kBlockSize;
      }
    }
    return offsets;
  };
  Layout layout;
  BlockPlacer catalogBlocks(design.catalogArea);
  layout.catalog = place(&catalogBlocks, catalogDesign.size());
  layout.stores.resize(design.stores.size());
  // Stores are placed in the order of their chains entries. A store without one gets no blocks,
  // and a second chains entry for the same store reuses the first one's blocks.
  for (const auto& block : catalogDesign) {
    for (const CatalogEntry& e : block) {
      if (e.kind != CatalogEntry::Kind::kChains || !layout.stores[e.store].blockList.empty()) continue;
      const Store& store = design.stores.at(e.store);
      StoreLayout& s = layout.stores[e.store];
      // One placer serves all four calls for the store, so header, block list, bitmap and data
      // follow each other through its areas.
      BlockPlacer own(store.area);
      const auto take = [&](std::size_t count) { return place(&own, count); };
      const std::int64_t descriptors = static_cast<std::int64_t>(store.changedOffsets.size());
      // Both divisions round up. A volume of 20 MiB has 1280 blocks, whose bits fit into one
      // bitmap block; a volume of size 0 still gets one.
      const std::int64_t volumeBlocks = (store.volumeSize + kBlockSize - 1) / kBlockSize;
      const std::int64_t bitmapBlocks = store.bitmapBlocks > 0 ? store.bitmapBlocks
                                                               : std::max<std::int64_t>(1, (volumeBlocks + kBitsPerBitmapBlock - 1) / kBitsPerBitmapBlock);
      s.header = take(1).front();
      // A store without changed blocks still gets one block list block, empty, because its catalog
      // entry must have an offset to name.
      s.blockList = take(static_cast<std::size_t>(std::max<std::int64_t>(1, (descriptors + kDescriptorsPerBlock - 1) / kDescriptorsPerBlock)));
      s.bitmap = take(static_cast<std::size_t>(bitmapBlocks));
      s.data = take(store.changedOffsets.size());
    }
  }
  // Blocks placed in areas of their own do not move this end, so they are not counted in the
  // maximum size written below.
  layout.end = next;

  ImageFile file(image);
  // The volume header.
  std::string header(512, '\0');
  // The design's identifier goes into this header alone; BlockHeader puts the usual one into all
  // other blocks.
  PutBytes(header, 0, design.vssIdentifier.data(), 16);
  PutLe<std::int32_t>(header, 16, kVersion);
  PutLe<std::int32_t>(header, 20, kTypeVolumeHeader);
  PutLe<std::int64_t>(header, 24, kHeaderOffset);
  // Without a catalog just this offset becomes 0; the catalog chain is still written at its place.
  PutLe<std::int64_t>(header, 48, design.hasCatalog ? layout.catalog.front() : 0);
  PutLe<std::int64_t>(header, 56, layout.end - design.areaOffset);
  PutBytes(header, 64, design.volumeId.data(), 16);
  PutBytes(header, 80, design.storageVolumeId.data(), 16);
  file.Write(kHeaderOffset, header);

  WriteChain(file, kTypeCatalog, layout.catalog, [&](std::size_t i, std::string& block) {
    for (std::size_t k = 0; k < catalogDesign[i].size(); ++k) {
      const CatalogEntry& e = catalogDesign[i][k];
      std::string entry(128, '\0');
      if (e.kind == CatalogEntry::Kind::kBare) {
        PutLe<std::int64_t>(entry, 0, e.type);
        // The 1 keeps an entry of type 0 from being all zeros.
        entry[8] = 1;
      } else {
        // All offsets are known by now, so an entry can name chains that are written later.
        entry = Entry(design.stores.at(e.store), layout.stores[e.store], e.kind);
      }
      PutBytes(block, kBlockHeader + 128 * k, entry.data(), entry.size());
    }
  });

  for (std::size_t s = 0; s < design.stores.size(); ++s) {
    const Store& store = design.stores[s];
    const StoreLayout& where = layout.stores[s];
    // No block list means that the catalog has no chains entry for the store, so there is nothing
    // to write for it on this volume.
    if (where.blockList.empty()) continue;
    // The header chain: the store information (at 128): an id, the copy id (block offset 144), the
    // copy set id, context, provider, attributes, a reserved field, two counted UTF-16 texts.
    WriteChain(file, kTypeStoreHeader, {where.header}, [&](std::size_t, std::string& block) {
      Guid unknown = store.storeId;
      // Flipping the last byte makes this id differ from the store id in the catalog, so a reader
      // that takes it for the store id finds no match.
      unknown[15] ^= 0xff;
      PutBytes(block, 128, unknown.data(), 16);
      PutBytes(block, 144, store.copyId.data(), 16);
      PutBytes(block, 160, store.copySetId.data(), 16);
      PutLe<std::uint32_t>(block, 176, 0);           // context: backup
      PutLe<std::uint32_t>(block, 180, 1);           // provider
      PutLe<std::uint32_t>(block, 184, 0x0042000d);  // attributes
      PutUtf16(block, 192, "testbed-machine");
      const std::size_t second = 192 + 2 + 2 * 15;
      PutUtf16(block, second, "testbed-machine");
      // The size of the store information, counted from 128. The second text starts at 192 + 32 =
      // 224 and takes 32 bytes too, so the size is 224 + 32 - 128 = 128.
      PutLe<std::int64_t>(block, 48, static_cast<std::int64_t>(second + 2 + 2 * 15 - 128));
    });
    WriteChain(file, kTypeBlockList, where.blockList, [&](std::size_t i, std::string& block) {
      for (std::int64_t d = 0; d < kDescriptorsPerBlock; ++d) {
        // Descriptors keep the order of changedOffsets, sorted or not, and run on from block to
        // block. The slots behind the last one stay zero.
        const std::size_t index = i * kDescriptorsPerBlock + d;
        if (index >= store.changedOffsets.size()) break;
        const std::size_t at = kBlockHeader + 32 * d;
        PutLe<std::int64_t>(block, at, store.changedOffsets[index]);
        PutLe<std::int64_t>(block, at + 8, where.data[index]);   // relative: the data block
        PutLe<std::int64_t>(block, at + 16, where.data[index]);  // the data block
        PutLe<std::uint32_t>(block, at + 24, 0);                 // flags: a plain copied block
        PutLe<std::uint32_t>(block, at + 28, 0);                 // allocation bitmap (overlays only)
      }
    });
    WriteChain(file, kTypeBitmap, where.bitmap, [&](std::size_t i, std::string& block) {
      for (const std::int64_t b : store.unprotectedBlocks) {
        // Each bitmap block takes the bits of its own range and skips the rest, so a block number
        // beyond the last bitmap block leaves no bit. Bits count from the lowest: block 300 is bit
        // 4 of byte 37, the value 0x10 at offset 128 + 37 = 165.
        const std::int64_t bit = b - static_cast<std::int64_t>(i) * kBitsPerBitmapBlock;
        if (bit < 0 || bit >= kBitsPerBitmapBlock) continue;
        block[kBlockHeader + bit / 8] = static_cast<char>(block[kBlockHeader + bit / 8] | (1 << (bit % 8)));
      }
    });
    // Without the data the descriptors still name the reserved blocks, which keep whatever the
    // image held there.
    if (!store.writeData) continue;
    // data and changedOffsets run in parallel: data[d] is the copy of the block at
    // changedOffsets[d]. The salt follows the store's place in the design, not its sequence
    // number.
    for (std::size_t d = 0; d < where.data.size(); ++d)
      file.Write(where.data[d], BlockPattern(store.changedOffsets[d] / kBlockSize, static_cast<char>('a' + s)));
  }
  return layout;
}

// The image is opened for this one write and closed at the end of the statement, so it must not
// depend on an ImageFile being open elsewhere.
void WriteBytes(const fs::path& image, std::int64_t offset, std::string_view bytes) {
  ImageFile(image).Write(offset, bytes);
}

void WriteI64(const fs::path& image, std::int64_t offset, std::int64_t value) {
  std::string bytes;
  PutLe<std::int64_t>(bytes, 0, value);
  WriteBytes(image, offset, bytes);
}

// Over a whole block this also wipes the identifier, the type and the link to the next block, so a
// chain through it is cut.
void ZeroBytes(const fs::path& image, std::int64_t offset, std::int64_t length) {
  WriteBytes(image, offset, std::string(static_cast<std::size_t>(length), '\0'));
}

// 40 is where BlockHeader puts the next offset. The block's own offset makes a loop, and 0 ends
// the chain there.
void SetNextOffset(const fs::path& image, std::int64_t block, std::int64_t next) { WriteI64(image, block + 40, next); }

// The identifier is the first 16 bytes of a block. Type, links and payload stay as they are, so
// nothing but the identifier tells the block from a good one.
void SetIdentifier(const fs::path& image, std::int64_t block, const Guid& identifier) {
  WriteBytes(image, block, GuidBytesText(identifier));
}

// The source offset is the first field of a 32-byte descriptor, so index 1 is at 128 + 32 = 160 in
// the block. An index behind the written descriptors fills a free slot and so adds one.
void SetDescriptorSource(const fs::path& image, std::int64_t listBlock, int index, std::int64_t source) {
  WriteI64(image, listBlock + static_cast<std::int64_t>(kBlockHeader) + 32 * index, source);
}

// field is a byte offset within the 128-byte entry. Index 3 with field 8 is 128 + 384 + 8 = 520
// bytes into the block.
void SetEntryField(const fs::path& image, std::int64_t catalogBlock, int index, int field, std::int64_t value) {
  WriteI64(image, catalogBlock + static_cast<std::int64_t>(kBlockHeader) + 128 * index + field, value);
}

fs::path ManifestPath(const fs::path& machineRoot) { return machineRoot / "vss_manifest.json"; }

void RecordInManifest(const fs::path& machineRoot, const Guid& volumeGuid, const fs::path& image,
                      const std::vector<Store>& stores) {
  const fs::path path = ManifestPath(machineRoot);
  nlohmann::json manifest = nlohmann::json::object();
  // A missing manifest starts as an empty object. Otherwise the other volumes' records are kept
  // and the one of this volume is replaced. A manifest that does not parse throws here, before the
  // file is truncated.
  if (std::ifstream in(path); in) manifest = nlohmann::json::parse(in);
  nlohmann::json list = nlohmann::json::array();
  for (const Store& s : stores)
    list.push_back({{"store_id", GuidText(s.storeId)}, {"copy_id", GuidText(s.copyId)}, {"sequence", s.sequence},
                    {"changed_offsets", s.changedOffsets}, {"unprotected_blocks", s.unprotectedBlocks}});
  // An absolute path is made relative to the machine root, so the record stays valid when the root
  // is moved; a relative one is taken as it is.
  const fs::path relative = image.is_absolute() ? image.lexically_relative(machineRoot) : image;
  manifest["volumes"][GuidText(volumeGuid)] = {{"image", relative.string()}, {"stores", list}};
  std::ofstream out(path, std::ios::trunc);
  out << manifest.dump(2) << '\n';
  if (!out) throw std::runtime_error("vss image: cannot write " + path.string());
}

fs::path VolumeImage(const fs::path& machineRoot, const Guid& volumeGuid) {
  std::ifstream in(machineRoot / "machine_profile.json");
  if (!in) throw std::runtime_error("vss image: no machine profile under " + machineRoot.string());
  const nlohmann::json profile = nlohmann::json::parse(in);
  const std::string guid = GuidText(volumeGuid);
  for (const auto& volume : profile.at("storage").at("volumes")) {
    std::string text = volume.at("guid").get<std::string>();
    // Just the profile's text is lowered, so the comparison counts on GuidText giving lower case.
    // tolower needs the unsigned char, since a negative value would be undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text != guid) continue;
    const fs::path image = volume.at("image").get<std::string>();
    // A relative path in the profile is meant from the machine root, not from the current
    // directory.
    return image.is_absolute() ? image : machineRoot / image;
  }
  throw std::runtime_error("vss image: the machine has no volume " + guid);
}

namespace {

// A missing member gives the fallback, but one that is present must be a valid GUID text; both
// kinds of error are thrown as std::invalid_argument.
Guid GuidMember(const nlohmann::json& o, const char* name, const Guid& fallback, const std::string& where) {
  if (!o.contains(name)) return fallback;
  if (!o.at(name).is_string()) throw std::invalid_argument(where + "." + name + " must be a GUID text");
  return MakeGuid(o.at(name).get<std::string>());
}

// A missing member gives no areas, and the blocks then come from the running offset. The pairs are
// checked for their form here, and for alignment when BlockPlacer uses them.
std::vector<Area> AreasMember(const nlohmann::json& o, const char* name, const std::string& where) {
  std::vector<Area> areas;
  if (!o.contains(name)) return areas;
  for (const nlohmann::json& a : o.at(name)) {
    if (!a.is_array() || a.size() != 2) throw std::invalid_argument(where + "." + name + " holds [offset, length] pairs");
    areas.push_back({a[0].get<std::int64_t>(), a[1].get<std::int64_t>()});
  }
  return areas;
}

}  // namespace

// Bad input comes out as std::invalid_argument: the JSON library's exceptions are turned into it,
// and those of the helpers pass through as they are. The catalog, the identifier and the number of
// bitmap blocks are not read from the JSON and keep the defaults of VolumeDesign and Store.
VolumeDesign DesignFromJson(const std::string& json, const Guid& volumeGuid) {
  nlohmann::json o;
  try {
    o = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("the design is not JSON: ") + e.what());
  }
  if (!o.is_object()) throw std::invalid_argument("the design must be an object");
  try {
    VolumeDesign design;
    design.volumeId = GuidMember(o, "volume_id", volumeGuid, "design");
    // Both ids default to the volume itself, which then keeps its own shadow storage.
    design.storageVolumeId = GuidMember(o, "storage_volume_id", volumeGuid, "design");
    design.areaOffset = o.value("area_offset", design.areaOffset);
    design.catalogArea = AreasMember(o, "catalog_area", "design");
    std::size_t i = 0;
    for (const nlohmann::json& item : o.value("stores", nlohmann::json::array())) {
      const std::string where = "design.stores[" + std::to_string(i++) + "]";
      Store s;
      // A missing store, copy or copy set id becomes the all-zero GUID. The sequence, the creation
      // time and the volume size below have no default, and leaving one out fails the whole
      // design.
      s.storeId = GuidMember(item, "store_id", {}, where);
      s.copyId = GuidMember(item, "copy_id", {}, where);
      s.copySetId = GuidMember(item, "copy_set_id", {}, where);
      s.sequence = item.at("sequence").get<std::int64_t>();
      s.creationTime = item.at("creation_time").get<std::uint64_t>();
      s.volumeSize = item.at("volume_size").get<std::int64_t>();
      // The units differ, as in Store: changed_offsets are in bytes, unprotected_blocks are block
      // numbers.
      s.changedOffsets = item.value("changed_offsets", std::vector<std::int64_t>{});
      s.unprotectedBlocks = item.value("unprotected_blocks", std::vector<std::int64_t>{});
      s.area = AreasMember(item, "area", where);
      s.writeData = item.value("write_data", true);
      design.stores.push_back(std::move(s));
    }
    return design;
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("the design has a member of the wrong kind: ") + e.what());
  }
}

// The stores come in the order of the design. One without a chains entry appears with empty lists,
// so places in this array still match those in the design.
std::string LayoutJson(const Layout& layout) {
  nlohmann::json stores = nlohmann::json::array();
  for (const StoreLayout& s : layout.stores)
    stores.push_back({{"header", s.header}, {"block_list", s.blockList}, {"bitmap", s.bitmap}, {"data", s.data}});
  return nlohmann::json{{"catalog", layout.catalog}, {"stores", stores}, {"end", layout.end}}.dump();
}

}  // namespace testbed::vss
