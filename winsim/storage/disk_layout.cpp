/*
 * Reads the partition table of a disk image into a DiskLayout and encodes it as Windows partition
 * structures. ReadDiskLayout lets libfdisk recognize and list the table, then hands over to
 * ReadMbr or ReadGpt; an image without a table of either style yields an empty layout and success.
 * The MBR path also reads sectors directly, for the checksum and the chain of extended boot
 * records. EncodeDriveLayout writes a header and then one EncodePartitionInformation record per
 * entry, in the order the reader stored them. ParseGuid and GuidText convert between text and the
 * stored byte order.
 */
#include "winsim/storage/disk_layout.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include "winsim/files/unique_fd.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

// These deleters let unique_ptr release libfdisk objects on every return path. Contexts and tables
// are reference counted, so theirs drop one reference; iterators are freed outright.
struct ContextFree {
  void operator()(fdisk_context* c) const { fdisk_unref_context(c); }
};
struct TableFree {
  void operator()(fdisk_table* t) const { fdisk_unref_table(t); }
};
struct IterFree {
  void operator()(fdisk_iter* i) const { fdisk_free_iter(i); }
};

// The extended partition types. Such an entry holds other partitions and no file system, so it
// gets no partition number.
bool IsContainerType(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The types Windows counts as recognized (its IsRecognizedPartition, without the fault-tolerance bit).
bool IsRecognizedType(std::uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}

// A short read counts as failure, for example at the end of the image. `out` is overwritten either
// way.
bool ReadSector(int fd, std::uint64_t lba, std::uint32_t sectorSize, std::string* out) {
  out->assign(sectorSize, '\0');
  ssize_t n = ::pread(fd, out->data(), sectorSize, static_cast<off_t>(lba * sectorSize));
  return n == static_cast<ssize_t>(sectorSize);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast matters because tolower is undefined for negative char values.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The logical partitions' EBR sectors in chain order, from the extended container at `extStart`.
std::vector<std::uint64_t> EbrChain(int fd, std::uint64_t extStart, std::uint32_t sectorSize) {
  std::vector<std::uint64_t> chain;
  std::set<std::uint64_t> seen;
  std::uint64_t ebr = extStart;
  std::string sector;
  // Three things bound the walk on a damaged disk: the length limit, the set of sectors already
  // visited, which stops loops, and a failed read. A sector without the 55 AA signature ends it
  // too.
  while (chain.size() < 1024 && seen.insert(ebr).second && ReadSector(fd, ebr, sectorSize, &sector)) {
    if (static_cast<std::uint8_t>(sector[510]) != 0x55 || static_cast<std::uint8_t>(sector[511]) != 0xAA) break;
    chain.push_back(ebr);
    const std::uint8_t linkType = static_cast<std::uint8_t>(sector[446 + 16 + 4]);
    const std::uint32_t linkStart = GetLe<std::uint32_t>(sector.data(), 446 + 16 + 8);
    if (!IsContainerType(linkType) || linkStart == 0) break;
    // Links count from the start of the container, not from the current EBR: with the container at
    // 2048, a link of 4096 leads to sector 6144.
    ebr = extStart + linkStart;
  }
  return chain;
}

// Decodes the second table slot of an EBR, the one that points to the next EBR. A failed read or a
// slot that is no link gives an empty entry.
LayoutEntry LinkEntry(int fd, std::uint64_t ebr, std::uint64_t extStart, std::uint32_t sectorSize) {
  LayoutEntry link;
  std::string sector;
  if (!ReadSector(fd, ebr, sectorSize, &sector)) return link;
  const std::size_t at = 446 + 16;
  link.mbrType = static_cast<std::uint8_t>(sector[at + 4]);
  if (!IsContainerType(link.mbrType)) return LayoutEntry{};
  link.hiddenSectors = GetLe<std::uint32_t>(sector.data(), at + 8);
  // With the container at sector 2048, a link of 4096 and 512-byte sectors, the offset is 6144 x
  // 512 = 3,145,728.
  link.offset = (extStart + link.hiddenSectors) * sectorSize;
  link.length = static_cast<std::uint64_t>(GetLe<std::uint32_t>(sector.data(), at + 12)) * sectorSize;
  return link;
}

std::uint32_t MbrChecksum(const std::string& sector) {
  std::uint32_t sum = 0;
  // Just the first 512 bytes count, even when sectors are larger.
  for (std::size_t i = 0; i + 4 <= 512 && i + 4 <= sector.size(); i += 4) sum += GetLe<std::uint32_t>(sector.data(), i);
  // Two's complement of the sum, so that the words and the checksum add up to 0 modulo 2^32: a sum
  // of 5 gives 0xFFFFFFFB.
  return ~sum + 1;
}

void ReadMbr(fdisk_context* cxt, fdisk_table* table, int fd, std::uint32_t ss, DiskLayout* layout) {
  layout->style = kPartitionStyleMbr;
  char* id = nullptr;
  if (fdisk_get_disklabel_id(cxt, &id) == 0 && id != nullptr) {
    // Base 16 accepts the id with or without a 0x prefix. The string belongs to the caller, hence
    // the free.
    layout->mbrSignature = static_cast<std::uint32_t>(std::strtoul(id, nullptr, 16));
    std::free(id);
  }
  std::string sector0;
  if (ReadSector(fd, 0, ss, &sector0)) layout->mbrChecksum = MbrChecksum(sector0);

  std::vector<LayoutEntry> primary(4);
  std::vector<LayoutEntry> logical;
  std::uint64_t extStart = 0;
  std::unique_ptr<fdisk_iter, IterFree> it(fdisk_new_iter(FDISK_ITER_FORWARD));
  fdisk_partition* pa = nullptr;
  while (fdisk_table_next_partition(table, it.get(), &pa) == 0) {
    LayoutEntry e;
    e.offset = fdisk_partition_get_start(pa) * ss;
    e.length = fdisk_partition_get_size(pa) * ss;
    if (fdisk_parttype* type = fdisk_partition_get_type(pa)) e.mbrType = static_cast<std::uint8_t>(fdisk_parttype_get_code(type));
    e.boot = fdisk_partition_is_bootable(pa) == 1;
    e.recognized = IsRecognizedType(e.mbrType);
    const std::size_t partno = fdisk_partition_get_partno(pa);
    // libfdisk numbers partitions from 0 and logical ones from 4. Primaries are stored by slot, so
    // an unused slot stays as an empty entry in its place.
    if (partno < 4) {
      e.hiddenSectors = static_cast<std::uint32_t>(fdisk_partition_get_start(pa));
      if (fdisk_partition_is_container(pa)) extStart = fdisk_partition_get_start(pa);
      primary[partno] = e;
    } else {
      logical.push_back(e);
    }
  }
  layout->entries = primary;
  if (extStart != 0 && !logical.empty()) {
    std::vector<std::uint64_t> chain = EbrChain(fd, extStart, ss);
    // Each logical partition fills a group of four entries, like the four slots of its EBR: the
    // partition, the link to the next EBR, and two empty ones. Two logical partitions thus give 4
    // + 8 = 12 entries, and the last group has an empty link. Partition and EBR are paired by
    // index.
    for (std::size_t k = 0; k < logical.size(); ++k) {
      LayoutEntry part = logical[k];
      // For a logical partition this is the distance from its own EBR: 2048 when the EBR is at
      // sector 2048 and the data at 4096.
      if (k < chain.size()) part.hiddenSectors = static_cast<std::uint32_t>(part.offset / ss - chain[k]);
      layout->entries.push_back(part);
      layout->entries.push_back(k < chain.size() && k + 1 < logical.size() ? LinkEntry(fd, chain[k], extStart, ss)
                                                                             : LayoutEntry{});
      layout->entries.push_back(LayoutEntry{});
      layout->entries.push_back(LayoutEntry{});
    }
  }
  // Numbers follow entry order and skip empty slots, containers and links, which keep the number
  // they had. A primary, a container and two logical partitions are numbered 1, none, 2 and 3.
  std::uint32_t number = 0;
  for (LayoutEntry& e : layout->entries) {
    if (e.mbrType != 0 && e.length != 0 && !IsContainerType(e.mbrType)) e.number = ++number;
  }
}

void ReadGpt(fdisk_context* cxt, fdisk_table* table, std::uint32_t ss, DiskLayout* layout) {
  layout->style = kPartitionStyleGpt;
  char* id = nullptr;
  if (fdisk_get_disklabel_id(cxt, &id) == 0 && id != nullptr) {
    ParseGuid(id, &layout->gptDiskId);
    std::free(id);
  }
  const std::uint64_t first = fdisk_get_first_lba(cxt);
  const std::uint64_t last = fdisk_get_last_lba(cxt);
  layout->usableOffset = first * ss;
  // Both bounds are inclusive, hence the + 1: sectors 34 to 2014 are 1981 sectors, or 1,014,272
  // bytes at 512 each.
  layout->usableLength = last >= first ? (last - first + 1) * ss : 0;
  if (fdisk_labelitem* item = fdisk_new_labelitem()) {
    std::uint64_t entries = 0;
    if (fdisk_get_disklabel_item(cxt, GPT_LABELITEM_ENTRIESALLOC, item) == 0 &&
        fdisk_labelitem_get_data_u64(item, &entries) == 0)
      layout->maxPartitionCount = static_cast<std::uint32_t>(entries);
    fdisk_unref_labelitem(item);
  }
  std::unique_ptr<fdisk_iter, IterFree> it(fdisk_new_iter(FDISK_ITER_FORWARD));
  fdisk_partition* pa = nullptr;
  std::uint32_t number = 0;
  while (fdisk_table_next_partition(table, it.get(), &pa) == 0) {
    LayoutEntry e;
    e.offset = fdisk_partition_get_start(pa) * ss;
    e.length = fdisk_partition_get_size(pa) * ss;
    // Counts the partitions listed, so unused slots leave no gap in the numbers. The attributes
    // below are looked up by libfdisk's own partition number instead.
    e.number = ++number;
    if (fdisk_parttype* type = fdisk_partition_get_type(pa)) {
      if (const char* text = fdisk_parttype_get_string(type)) ParseGuid(text, &e.gptType);
    }
    if (const char* uuid = fdisk_partition_get_uuid(pa)) ParseGuid(uuid, &e.gptId);
    fdisk_gpt_get_partition_attrs(cxt, fdisk_partition_get_partno(pa), &e.attributes);
    if (const char* name = fdisk_partition_get_name(pa)) {
      try {
        // The on-disk name field holds 36 UTF-16 units, so longer names are cut. A name that
        // cannot be converted stays empty and does not fail the whole layout.
        e.name = WideToUtf16(Utf8ToWide(name)).substr(0, 36);
      } catch (const TextCodecError&) {
      }
    }
    layout->entries.push_back(e);
  }
}

}  // namespace

// Accepts the 36-character form, with or without braces. `*guid` is written only after the whole
// text has parsed.
bool ParseGuid(std::string_view text, GuidBytes* guid) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  std::uint8_t raw[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    // Reading i + 1 stays in range: the groups have even lengths, so digit pairs never straddle a
    // dash and the last pair is at 34 and 35.
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // Text order is big-endian throughout; the first three fields are stored little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text starting 00112233-4455 is stored as 33 22 11 00 55 44.
  for (int i = 0; i < 16; ++i) (*guid)[i] = raw[order[i]];
  return true;
}

// Inverse of ParseGuid, in lowercase with braces: 38 characters and the terminator fit the buffer
// of 40.
std::wstring GuidText(const GuidBytes& g) {
  wchar_t text[40];
  std::swprintf(text, 40, L"{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g[3], g[2], g[1], g[0],
                g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

const LayoutEntry* DiskLayout::FindPartition(std::uint32_t number) const {
  // 0 marks entries without a number, such as empty slots and containers, so it must not match one
  // of them. The pointer returned points into `entries` and lasts only while that vector is
  // unchanged.
  if (number == 0) return nullptr;
  for (const LayoutEntry& e : entries)
    if (e.number == number) return &e;
  return nullptr;
}

WinError ReadDiskLayout(const std::filesystem::path& image, std::uint32_t sectorSize, DiskLayout* layout,
                        std::string* why) {
  *layout = DiskLayout{};
  // A descriptor of its own for the direct sector reads in ReadMbr; libfdisk opens the image
  // separately, by path.
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *why = "cannot open " + image.string();
    return kErrorReadFault;
  }
  std::unique_ptr<fdisk_context, ContextFree> cxt(fdisk_new_context());
  // The sector size has to be set before the device is assigned, so that libfdisk counts in the
  // same units the readers multiply by. The final 1 opens the image read-only.
  if (!cxt || fdisk_save_user_sector_size(cxt.get(), sectorSize, sectorSize) != 0 ||
      fdisk_assign_device(cxt.get(), image.c_str(), 1) != 0) {
    *why = "cannot read the partition tables of " + image.string();
    return kErrorReadFault;
  }
  if (!fdisk_has_label(cxt.get())) return kErrorSuccess;  // RAW
  const bool gpt = fdisk_is_label(cxt.get(), GPT);
  if (!gpt && !fdisk_is_label(cxt.get(), DOS)) return kErrorSuccess;  // a table Windows does not read: RAW
  fdisk_table* raw = nullptr;
  if (fdisk_get_partitions(cxt.get(), &raw) != 0) {
    *why = "cannot list the partitions of " + image.string();
    return kErrorReadFault;
  }
  std::unique_ptr<fdisk_table, TableFree> table(raw);
  if (gpt) ReadGpt(cxt.get(), table.get(), sectorSize, layout);
  else ReadMbr(cxt.get(), table.get(), fd.get(), sectorSize, layout);
  return kErrorSuccess;
}

// The first 32 bytes are common to both styles; what follows depends on the style and stays zero
// for any other. A GPT name of 36 units starts at 72 and ends exactly at 144.
std::string EncodePartitionInformation(std::uint32_t style, const LayoutEntry& e) {
  std::string out(kPartitionInformationSize, '\0');
  PutLe<std::uint32_t>(out, 0, style);
  PutLe<std::uint64_t>(out, 8, e.offset);
  PutLe<std::uint64_t>(out, 16, e.length);
  PutLe<std::uint32_t>(out, 24, e.number);
  if (style == kPartitionStyleMbr) {
    out[32] = static_cast<char>(e.mbrType);
    out[33] = e.boot ? 1 : 0;
    out[34] = e.recognized ? 1 : 0;
    PutLe<std::uint32_t>(out, 36, e.hiddenSectors);
  } else if (style == kPartitionStyleGpt) {
    PutBytes(out, 32, e.gptType.data(), 16);
    PutBytes(out, 48, e.gptId.data(), 16);
    PutLe<std::uint64_t>(out, 64, e.attributes);
    for (std::size_t i = 0; i < e.name.size() && i < 36; ++i) PutLe<std::uint16_t>(out, 72 + 2 * i, e.name[i]);
  }
  return out;
}

std::string EncodeDriveLayout(const DiskLayout& layout) {
  std::string out(kDriveLayoutHeaderSize, '\0');
  PutLe<std::uint32_t>(out, 0, layout.style);
  // The count covers empty entries too, since each one is written out below: an MBR disk with no
  // logical partitions has 4, which adds 4 x 144 = 576 bytes to the header.
  PutLe<std::uint32_t>(out, 4, static_cast<std::uint32_t>(layout.entries.size()));
  if (layout.style == kPartitionStyleMbr) {
    PutLe<std::uint32_t>(out, 8, layout.mbrSignature);
    PutLe<std::uint32_t>(out, 12, layout.mbrChecksum);
  } else if (layout.style == kPartitionStyleGpt) {
    PutBytes(out, 8, layout.gptDiskId.data(), 16);
    PutLe<std::uint64_t>(out, 24, layout.usableOffset);
    PutLe<std::uint64_t>(out, 32, layout.usableLength);
    PutLe<std::uint32_t>(out, 40, layout.maxPartitionCount);
  }
  for (const LayoutEntry& e : layout.entries) out += EncodePartitionInformation(layout.style, e);
  return out;
}

}  // namespace winsim::storage
