/*
 * Parses the "storage" member of the machine profile into a StorageSection and answers lookups on
 * it. ReadStorageSection reads the profile text and calls ParseStorageSection when the text or the
 * machine root differs from the cached one; ParseSection then builds disks, volumes and faults
 * through small typed readers. A reader reports a bad value by throwing SectionError with the
 * member's path, which ParseStorageSection turns into the error text, so a malformed section is
 * rejected whole. The lookups return pointers into the section, which the caller has to keep alive
 * while using them.
 */
#include "winsim/storage/storage_profile.h"

#include <picojson.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cwctype>
#include <mutex>
#include <set>
#include <stdexcept>

#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

using picojson::array;
using picojson::object;
using picojson::value;

// A malformed section; the text names the member.
class SectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON null counts as present: it gives a pointer, and the caller's type check then refuses it.
// A null pointer means the name is absent.
const value* Member(const object& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

std::uint64_t Unsigned(const value& v, const std::string& where) {
  if (!v.is<double>()) throw SectionError(where + " must be a number");
  double d = v.get<double>();
  // JSON numbers arrive as doubles. The bound is 2^53, up to which a double holds whole numbers
  // exactly, so the cast loses nothing. -1 and 1.5 are refused.
  if (d < 0 || d > 9.007199254740992e15 || std::floor(d) != d)
    throw SectionError(where + " must be a whole number from 0");
  return static_cast<std::uint64_t>(d);
}

std::uint64_t UnsignedOr(const object& o, const char* name, std::uint64_t fallback, const std::string& where) {
  const value* v = Member(o, name);
  // The fallback covers just an absent member; one of the wrong type is an error and does not fall
  // back.
  return v ? Unsigned(*v, where + "." + name) : fallback;
}

std::uint64_t RequiredUnsigned(const object& o, const char* name, const std::string& where) {
  const value* v = Member(o, name);
  if (!v) throw SectionError(where + "." + name + " is missing");
  return Unsigned(*v, where + "." + name);
}

std::uint32_t U32(std::uint64_t v, const std::string& where) {
  // 4294967295 still passes; 4294967296 is refused here, where the cast would turn it into 0.
  if (v > 0xFFFFFFFFull) throw SectionError(where + " is out of range");
  return static_cast<std::uint32_t>(v);
}

bool BoolOr(const object& o, const char* name, bool fallback, const std::string& where) {
  const value* v = Member(o, name);
  if (!v) return fallback;
  if (!v->is<bool>()) throw SectionError(where + "." + name + " must be true or false");
  return v->get<bool>();
}

std::wstring Wide(const value& v, const std::string& where) {
  if (!v.is<std::string>()) throw SectionError(where + " must be a text");
  try {
    return Utf8ToWide(v.get<std::string>());
  } catch (const TextCodecError&) {
    throw SectionError(where + " is not UTF-8");
  }
}

const object& ObjectOf(const value& v, const std::string& where) {
  if (!v.is<object>()) throw SectionError(where + " must be an object");
  return v.get<object>();
}

std::filesystem::path ImagePath(const value& v, const std::string& where) {
  if (!v.is<std::string>() || v.get<std::string>().empty()) throw SectionError(where + " must be a path");
  std::filesystem::path p = v.get<std::string>();
  // A relative path is joined to the machine root at parse time, so a parsed section belongs to
  // one root. ReadStorageSection compares the root for that reason.
  return p.is_absolute() ? p : MachineRoot() / p;
}

std::optional<WinError> Code(const object& o, const char* name, const std::string& where) {
  const value* v = Member(o, name);
  // No value means the member was not given; a given 0 is kept as a value and differs from that.
  if (!v) return std::nullopt;
  return U32(Unsigned(*v, where + "." + name), where + "." + name);
}

std::vector<BadRange> BadRanges(const object& faults, const std::string& where) {
  std::vector<BadRange> out;
  const value* v = Member(faults, "bad_ranges");
  if (!v) return out;
  if (!v->is<array>()) throw SectionError(where + ".bad_ranges must be an array");
  std::size_t i = 0;
  for (const value& item : v->get<array>()) {
    const std::string at = where + ".bad_ranges[" + std::to_string(i++) + "]";
    const object& r = ObjectOf(item, at);
    BadRange range;
    range.offset = RequiredUnsigned(r, "offset", at);
    range.length = RequiredUnsigned(r, "length", at);
    range.error = U32(RequiredUnsigned(r, "error", at), at + ".error");
    // A range of no bytes would cover nothing, and 0 is the Win32 code for success, so neither
    // could describe a failing read.
    if (range.length == 0 || range.error == 0) throw SectionError(at + " needs a length and a non-zero error");
    out.push_back(range);
  }
  return out;
}

bool IsHex(wchar_t c) { return std::iswxdigit(c) != 0; }

NtfsFaults ParseNtfsFaults(const object& f, const std::string& where) {
  NtfsFaults faults;
  if (const value* v = Member(f, "ntfs_read_patches")) {
    if (!v->is<array>()) throw SectionError(where + ".ntfs_read_patches must be an array");
    std::size_t i = 0;
    for (const value& item : v->get<array>()) {
      const std::string at = where + ".ntfs_read_patches[" + std::to_string(i++) + "]";
      const object& p = ObjectOf(item, at);
      BytePatch patch;
      patch.offset = RequiredUnsigned(p, "offset", at);
      const value* hex = Member(p, "hex");
      if (!hex || !hex->is<std::string>()) throw SectionError(at + ".hex must be text");
      const std::string& text = hex->get<std::string>();
      if (text.empty() || text.size() % 2 != 0) throw SectionError(at + ".hex needs whole bytes");
      for (std::size_t k = 0; k < text.size(); k += 2) {
        // The digits are checked before std::stoi, which would accept a pair such as "+1" or " 1"
        // and throws exceptions that ParseStorageSection does not catch. "4a00" gives the bytes
        // 0x4A and 0x00.
        if (!std::isxdigit(static_cast<unsigned char>(text[k])) || !std::isxdigit(static_cast<unsigned char>(text[k + 1])))
          throw SectionError(at + ".hex must be hexadecimal digits");
        patch.bytes.push_back(static_cast<char>(std::stoi(text.substr(k, 2), nullptr, 16)));
      }
      faults.readPatches.push_back(std::move(patch));
    }
  }
  if (const value* v = Member(f, "ntfs_hidden_records")) {
    if (!v->is<array>()) throw SectionError(where + ".ntfs_hidden_records must be an array");
    for (const value& item : v->get<array>()) faults.hiddenRecords.push_back(Unsigned(item, where + ".ntfs_hidden_records"));
  }
  if (const value* v = Member(f, "ntfs_mft_bitmap_bytes")) faults.mftBitmapBytes = Unsigned(*v, where + ".ntfs_mft_bitmap_bytes");
  faults.referenceSequence = BoolOr(f, "ntfs_reference_sequence", false, where);
  return faults;
}

// "{8-4-4-4-12}" in any case, returned in lower case.
std::wstring Guid(const value& v, const std::string& where) {
  std::wstring g = FoldCase(Wide(v, where));
  // The 38 characters are 32 digits, 4 dashes and 2 braces. The loop tests `ok` first, so a text
  // of the wrong length is not indexed. FindVolumeByGuid relies on the lower case: it folds its
  // argument and compares exactly.
  bool ok = g.size() == 38 && g.front() == L'{' && g.back() == L'}';
  for (std::size_t i = 1; ok && i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    ok = dash ? g[i] == L'-' : IsHex(g[i]);
  }
  if (!ok) throw SectionError(where + " must be a GUID in braces");
  return g;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

std::wstring Mount(const value& v, const std::string& where) {
  std::wstring m = Wide(v, where);
  // "d:/Data/" becomes "D:\Data\". The trailing backslash is required, so that a prefix match on a
  // mount ends at a folder boundary. Just the drive letter changes case; folders keep their
  // spelling, and FindLongestMount folds both sides to compare them.
  for (wchar_t& c : m)
    if (c == L'/') c = L'\\';
  if (m.size() < 3 || !IsDriveLetter(m[0]) || m[1] != L':' || m[2] != L'\\' || m.back() != L'\\' ||
      m.find(L"\\\\") != std::wstring::npos)
    throw SectionError(where + " must be a drive root or folder such as \"C:\\\" or \"D:\\Data\\\"");
  m[0] = static_cast<wchar_t>(std::towupper(m[0]));
  return m;
}

DiskFaults ParseDiskFaults(const object& f, const std::string& where) {
  DiskFaults faults;
  faults.open = Code(f, "open", where);
  faults.geometry = Code(f, "geometry", where);
  faults.geometryBytes = Code(f, "geometry_bytes", where);
  faults.bytesPerSector = Code(f, "bytes_per_sector", where);
  faults.layout = Code(f, "layout", where);
  faults.writable = Code(f, "writable", where);
  faults.attributes = Code(f, "attributes", where);
  faults.badRanges = BadRanges(f, where);
  return faults;
}

VolumeFaults ParseVolumeFaults(const object& f, const std::string& where) {
  VolumeFaults faults;
  faults.information = Code(f, "information", where);
  if (const value* m = Member(f, "mount_paths")) {
    // The member takes one of two fixed texts or an error number. Another text ends up in the last
    // branch, where Unsigned throws, so a misspelled one is reported and not ignored.
    if (m->is<std::string>() && m->get<std::string>() == "234 once") {
      faults.mountPaths = MountPathsFault::moreDataOnce;
    } else if (m->is<std::string>() && m->get<std::string>() == "empty list") {
      faults.mountPaths = MountPathsFault::emptyList;
    } else {
      faults.mountPaths = MountPathsFault::error;
      faults.mountPathsError = U32(Unsigned(*m, where + ".mount_paths"), where + ".mount_paths");
    }
  }
  faults.freeSpace = Code(f, "free_space", where);
  faults.extents = Code(f, "extents", where);
  faults.open = Code(f, "open", where);
  faults.ntfsData = Code(f, "ntfs_data", where);
  faults.retrievalPointerBase = Code(f, "retrieval_pointer_base", where);
  faults.badRanges = BadRanges(f, where);
  faults.ntfs = ParseNtfsFaults(f, where);
  return faults;
}

ShadowCopyFaults ParseShadowCopyFaults(const object& f, const std::string& where) {
  ShadowCopyFaults faults;
  faults.open = Code(f, "open", where);
  faults.volumeBitmap = Code(f, "volume_bitmap", where);
  if (const value* v = Member(f, "volume_bitmap_bytes")) {
    faults.volumeBitmapBytes = U32(Unsigned(*v, where + ".volume_bitmap_bytes"), where + ".volume_bitmap_bytes");
    // An answer of no bytes would never move a caller's walk on.
    if (*faults.volumeBitmapBytes == 0) throw SectionError(where + ".volume_bitmap_bytes must be at least 1");
  }
  if (const value* v = Member(f, "volume_bitmap_hold")) {
    if (!v->is<std::string>() || v->get<std::string>().empty())
      throw SectionError(where + ".volume_bitmap_hold must be a file path");
    // The path is taken as written: unlike an image path, a relative one is not joined to the
    // machine root.
    faults.volumeBitmapHold = std::filesystem::path(v->get<std::string>());
  }
  faults.badRanges = BadRanges(f, where);
  faults.keepReleased = BoolOr(f, "keep_released", false, where);
  if (const value* v = Member(f, "denied_files")) {
    if (!v->is<array>()) throw SectionError(where + ".denied_files must be an array");
    std::size_t i = 0;
    for (const value& item : v->get<array>())
      faults.deniedFiles.push_back(Wide(item, where + ".denied_files[" + std::to_string(i++) + "]"));
  }
  return faults;
}

// The volume a shadow-copy key names: "{guid}", or a mount with or without its trailing backslash.
VolumeEntry* VolumeOfKey(StorageSection& section, const std::string& key, const std::string& where) {
  // The key is wrapped in a JSON value so that Guid and Mount can check it like a member. The
  // returned pointer leads into section.volumes, so that list must be complete before this is
  // called.
  if (!key.empty() && key[0] == '{') {
    const std::wstring guid = Guid(value(key), where);
    for (VolumeEntry& v : section.volumes)
      if (v.guid == guid) return &v;
  } else {
    // "D:\Data" is completed to "D:\Data\", as Mount insists on the backslash. An empty key is
    // passed on unchanged, since back() on it would be undefined, and Mount refuses it.
    const std::wstring mount = FoldCase(Mount(value(key.empty() || key.back() == '\\' ? key : key + "\\"), where));
    for (VolumeEntry& v : section.volumes)
      for (const std::wstring& m : v.mounts)
        if (FoldCase(m) == mount) return &v;
  }
  // A key that matches nothing is an error, so faults meant for a mistyped volume do not vanish
  // silently.
  throw SectionError(where + ": no volume of the machine is " + key);
}

DiskEntry ParseDisk(const object& d, const std::string& where) {
  DiskEntry disk;
  disk.number = U32(RequiredUnsigned(d, "number", where), where + ".number");
  const value* image = Member(d, "image");
  if (!image) throw SectionError(where + ".image is missing");
  disk.image = ImagePath(*image, where + ".image");
  disk.sectorSize = U32(UnsignedOr(d, "sector_size", 512, where), where + ".sector_size");
  if (disk.sectorSize != 512 && disk.sectorSize != 4096) throw SectionError(where + ".sector_size must be 512 or 4096");
  disk.mediaType = U32(UnsignedOr(d, "media_type", 12, where), where + ".media_type");
  disk.writable = U32(UnsignedOr(d, "writable", 0, where), where + ".writable");
  disk.offline = BoolOr(d, "offline", false, where);
  if (const value* f = Member(d, "faults")) disk.faults = ParseDiskFaults(ObjectOf(*f, where + ".faults"), where + ".faults");
  return disk;
}

VolumeEntry ParseVolume(const object& o, const std::string& where) {
  VolumeEntry v;
  const value* guid = Member(o, "guid");
  if (!guid) throw SectionError(where + ".guid is missing");
  v.guid = Guid(*guid, where + ".guid");
  v.deviceNumber = U32(RequiredUnsigned(o, "device_number", where), where + ".device_number");
  const value* image = Member(o, "image");
  if (!image) throw SectionError(where + ".image is missing");
  v.image = ImagePath(*image, where + ".image");
  const value* partition = Member(o, "partition");
  const value* extents = Member(o, "extents");
  // The two tests are equal when both members are given or neither is; exactly one of them must
  // say where the volume lies.
  if ((partition != nullptr) == (extents != nullptr))
    throw SectionError(where + " needs either \"partition\" or \"extents\"");
  if (partition) {
    const object& p = ObjectOf(*partition, where + ".partition");
    v.partition = PartitionRef{U32(RequiredUnsigned(p, "disk", where + ".partition"), where + ".partition.disk"),
                               U32(RequiredUnsigned(p, "number", where + ".partition"), where + ".partition.number")};
    if (v.partition->number == 0) throw SectionError(where + ".partition.number starts at 1");
  } else {
    if (!extents->is<array>() || extents->get<array>().empty())
      throw SectionError(where + ".extents must be a non-empty array");
    std::size_t i = 0;
    for (const value& item : extents->get<array>()) {
      const std::string at = where + ".extents[" + std::to_string(i++) + "]";
      const object& e = ObjectOf(item, at);
      Extent extent{U32(RequiredUnsigned(e, "disk", at), at + ".disk"), RequiredUnsigned(e, "offset", at),
                    RequiredUnsigned(e, "length", at)};
      if (extent.length == 0) throw SectionError(at + ".length must not be 0");
      v.extents.push_back(extent);
    }
  }
  v.driveType = U32(UnsignedOr(o, "drive_type", 3, where), where + ".drive_type");
  if (const value* mounts = Member(o, "mounts")) {
    if (!mounts->is<array>()) throw SectionError(where + ".mounts must be an array");
    std::size_t i = 0;
    for (const value& m : mounts->get<array>()) v.mounts.push_back(Mount(m, where + ".mounts[" + std::to_string(i++) + "]"));
  }
  v.enumerated = BoolOr(o, "enumerated", true, where);
  if (const value* root = Member(o, "files_root"); root && !(root->is<std::string>() && root->get<std::string>().empty())) {
    v.filesRoot = ImagePath(*root, where + ".files_root");
  } else {
    // A mount of 3 characters is a drive root such as "D:\", and the first one found picks that
    // drive's folder. A volume with folder mounts alone, or with none, gets a folder under
    // "volumes" named by its GUID without the braces. The cast to char loses nothing, as Mount
    // accepts just ASCII drive letters.
    auto letter = std::find_if(v.mounts.begin(), v.mounts.end(), [](const std::wstring& m) { return m.size() == 3; });
    if (letter != v.mounts.end()) {
      v.filesRoot = DriveFolder(static_cast<char>((*letter)[0]));
    } else {
      v.filesRoot = MachineRoot() / "volumes" / WideToUtf8(v.guid.substr(1, 36));
    }
  }
  if (const value* ov = Member(o, "overrides")) {
    const object& ob = ObjectOf(*ov, where + ".overrides");
    if (const value* fs = Member(ob, "file_system")) v.overrides.fileSystem = Wide(*fs, where + ".overrides.file_system");
    if (const value* fl = Member(ob, "flags")) v.overrides.flags = U32(Unsigned(*fl, where + ".overrides.flags"), where);
    if (const value* lb = Member(ob, "label")) v.overrides.label = Wide(*lb, where + ".overrides.label");
    if (const value* sn = Member(ob, "serial")) v.overrides.serial = U32(Unsigned(*sn, where + ".overrides.serial"), where);
    if (const value* rb = Member(ob, "retrieval_pointer_base"))
      v.overrides.retrievalPointerBase = Unsigned(*rb, where + ".overrides.retrieval_pointer_base");
  }
  if (const value* f = Member(o, "faults")) v.faults = ParseVolumeFaults(ObjectOf(*f, where + ".faults"), where + ".faults");
  return v;
}

std::shared_ptr<const StorageSection> ParseSection(const object& s) {
  // The order of the parts matters: disks come first because volumes are checked against them, and
  // the volumes must be complete before the shadow-copy keys are resolved to entries of that list.
  // The first error throws, and nothing of the section is returned.
  auto section = std::make_shared<StorageSection>();
  if (const value* disks = Member(s, "disks")) {
    if (!disks->is<array>()) throw SectionError("storage.disks must be an array");
    std::set<std::uint32_t> numbers;
    std::size_t i = 0;
    for (const value& d : disks->get<array>()) {
      const std::string at = "storage.disks[" + std::to_string(i++) + "]";
      DiskEntry disk = ParseDisk(ObjectOf(d, at), at);
      if (!numbers.insert(disk.number).second) throw SectionError(at + ": disk number " + std::to_string(disk.number) + " is given twice");
      section->disks.push_back(std::move(disk));
    }
  }
  if (const value* volumes = Member(s, "volumes")) {
    if (!volumes->is<array>()) throw SectionError("storage.volumes must be an array");
    std::set<std::wstring> guids;
    std::set<std::wstring> mounts;
    std::set<std::uint32_t> devices;
    std::size_t i = 0;
    for (const value& v : volumes->get<array>()) {
      const std::string at = "storage.volumes[" + std::to_string(i++) + "]";
      VolumeEntry volume = ParseVolume(ObjectOf(v, at), at);
      if (!guids.insert(volume.guid).second) throw SectionError(at + ": volume " + WideToUtf8(volume.guid) + " is given twice");
      if (!devices.insert(volume.deviceNumber).second)
        throw SectionError(at + ": device number " + std::to_string(volume.deviceNumber) + " is given twice");
      for (const std::wstring& m : volume.mounts) {
        // Mounts are compared folded, so "C:\Data\" and "c:\data\" clash, within one volume as
        // well as between two. GUIDs are already in lower case and need no folding.
        if (!mounts.insert(FoldCase(m)).second) throw SectionError(at + ": mount " + WideToUtf8(m) + " is given twice");
      }
      auto onDisk = [&](std::uint32_t disk) {
        // FindDisk searches the disks parsed above, so a volume can lie on a listed disk only,
        // whether it gives a partition or extents.
        if (!section->FindDisk(disk)) throw SectionError(at + " lies on disk " + std::to_string(disk) + ", which is not listed");
      };
      if (volume.partition) onDisk(volume.partition->disk);
      for (const Extent& e : volume.extents) onDisk(e.disk);
      section->volumes.push_back(std::move(volume));
    }
  }
  if (const value* faults = Member(s, "faults")) {
    section->findFirstVolumeFault = Code(ObjectOf(*faults, "storage.faults"), "find_first_volume", "storage.faults");
  }
  if (const value* copies = Member(s, "shadow_copy_faults")) {
    // Two keys can name one volume, such as its GUID and "C:". Comparing the entries instead of
    // the keys catches this; otherwise the second key would overwrite the faults of the first.
    std::set<const VolumeEntry*> keyed;
    for (const auto& [key, faults] : ObjectOf(*copies, "storage.shadow_copy_faults")) {
      const std::string at = "storage.shadow_copy_faults." + key;
      VolumeEntry* volume = VolumeOfKey(*section, key, at);
      if (!keyed.insert(volume).second) throw SectionError(at + ": that volume is keyed twice");
      volume->shadowCopyFaults = ParseShadowCopyFaults(ObjectOf(faults, at), at);
    }
  }
  if (const value* names = Member(s, "dos_names")) {
    // picojson keeps the members of an object in a std::map, so the names are added in sorted
    // order, not in the order of the profile.
    for (const auto& [name, device] : ObjectOf(*names, "storage.dos_names")) {
      section->dosNames.emplace_back(Wide(value(name), "storage.dos_names"), Wide(device, "storage.dos_names." + name));
    }
  }
  if (const value* spaces = Member(s, "folder_space")) {
    for (const auto& [folder, space] : ObjectOf(*spaces, "storage.folder_space")) {
      const std::string at = "storage.folder_space." + folder;
      const object& o = ObjectOf(space, at);
      FolderSpace entry;
      // Separators at the end are stripped because FindFolderSpace expects one right after the
      // folder: "C:\Data\" is stored as "C:\Data". A key of nothing but separators is refused.
      entry.folder = Wide(value(folder), "storage.folder_space");
      while (!entry.folder.empty() && (entry.folder.back() == L'\\' || entry.folder.back() == L'/')) entry.folder.pop_back();
      if (entry.folder.empty()) throw SectionError(at + " names no folder");
      entry.error = Code(o, "error", at);
      // With an error given, the sizes are neither required nor read. Without one both are needed,
      // and `available` may equal `capacity` but not exceed it.
      if (!entry.error) {
        entry.capacity = RequiredUnsigned(o, "capacity", at);
        entry.available = RequiredUnsigned(o, "available", at);
        if (entry.available > entry.capacity) throw SectionError(at + ".available exceeds the capacity");
      }
      section->folderSpace.push_back(std::move(entry));
    }
  }
  return section;
}

// The last parse and what it was made from. `mutex` guards the other fields, and `valid` stays
// false until the first parse, so the initial empty fields are not taken for a match.
struct Cache {
  std::mutex mutex;
  std::string root;
  std::string text;
  bool valid = false;
  StorageSectionRead read;
};

}  // namespace

const FolderSpace* StorageSection::FindFolderSpace(std::wstring_view path) const {
  const std::wstring folded = FoldCase(path);
  const FolderSpace* best = nullptr;
  for (const FolderSpace& space : folderSpace) {
    const std::wstring folder = FoldCase(space.folder);
    if (folded.compare(0, folder.size(), folder) != 0) continue;
    // The character after the folder must be a separator: "C:\Data" covers itself and "C:\Data\x"
    // but not "C:\Database". A drive is stored as "C:" and so covers "C:\x" too.
    if (folded.size() > folder.size() && folded[folder.size()] != L'\\' && folded[folder.size()] != L'/') continue;
    // The deepest folder wins, whatever the order of the entries; of two with the same length the
    // first one stays.
    if (best == nullptr || folder.size() > best->folder.size()) best = &space;
  }
  return best;
}

const DiskEntry* StorageSection::FindDisk(std::uint32_t number) const {
  for (const DiskEntry& d : disks)
    if (d.number == number) return &d;
  return nullptr;
}

const VolumeEntry* StorageSection::FindVolumeByGuid(std::wstring_view guid) const {
  // Guid stored the GUIDs in lower case, so folding the argument is enough to ignore case.
  const std::wstring folded = FoldCase(guid);
  for (const VolumeEntry& v : volumes)
    if (v.guid == folded) return &v;
  return nullptr;
}

const VolumeEntry* StorageSection::FindVolumeByDeviceNumber(std::uint32_t number) const {
  for (const VolumeEntry& v : volumes)
    if (v.deviceNumber == number) return &v;
  return nullptr;
}

std::wstring FoldCase(std::wstring_view text) {
  std::wstring out(text);
  // One character replaces one, so length and positions are kept; StartsFolded and
  // FindLongestMount rely on this when they measure the folded text and cut the original. towlower
  // follows the C locale in force.
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

StorageSectionRead ParseStorageSection(std::string_view profileJson) {
  StorageSectionRead read;
  value root;
  std::string error = json::Parse(profileJson, root);
  if (!error.empty()) {
    read.error = "machine profile: " + error;
    return read;
  }
  // There are three outcomes: a section, an error text, or neither, when the root is no object or
  // has no "storage" member. Callers that treat a malformed profile differently from a machine
  // without storage must look at `error`.
  if (!root.is<object>()) return read;
  const value* storage = Member(root.get<object>(), "storage");
  if (!storage) return read;
  try {
    read.section = ParseSection(ObjectOf(*storage, "storage"));
  } catch (const SectionError& e) {
    read.error = std::string("machine profile: ") + e.what();
  }
  return read;
}

StorageSectionRead ReadStorageSection() {
  static Cache cache;
  std::string root = MachineRoot().string();
  std::optional<std::string> text = ReadWholeFile(profile::ProfilePath());
  // A profile that cannot be read gives neither a section nor an error, and the cache is left as
  // it is.
  if (!text) return {};
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The whole text is compared on each call that could read it, so an edited profile takes effect
  // at the next call and an unchanged one is not parsed again. The root counts too, as image paths
  // were resolved against it. A malformed text is cached with its error.
  if (!cache.valid || cache.root != root || cache.text != *text) {
    // Parsing has to come before `text` is moved into the cache. A section returned earlier is not
    // altered; the cache just takes up a new one.
    cache.read = ParseStorageSection(*text);
    cache.root = std::move(root);
    cache.text = std::move(*text);
    cache.valid = true;
  }
  return cache.read;
}

const VolumeEntry* FindLongestMount(const StorageSection& section, std::wstring_view path, std::size_t* consumed,
                                    const std::wstring** mount) {
  // Case and separators are evened out one character for one, so lengths measured here also fit
  // `path`. `*consumed` and `*mount` are written when a mount matches and are otherwise left
  // alone.
  std::wstring folded = FoldCase(path);
  for (wchar_t& c : folded)
    if (c == L'/') c = L'\\';
  const VolumeEntry* best = nullptr;
  std::size_t bestLength = 0;
  for (const VolumeEntry& v : section.volumes) {
    for (const std::wstring& spelled : v.mounts) {
      const std::wstring m = FoldCase(spelled);
      std::size_t length = 0;
      if (folded.compare(0, m.size(), m) == 0) {
        // "D:\Data" is one character shorter than the mount "D:\Data\" and still names it; 7
        // characters are consumed.
        length = m.size();
      } else if (folded.size() + 1 == m.size() && m.compare(0, folded.size(), folded) == 0) {
        length = folded.size();  // the mount named without its trailing backslash
      } else {
        continue;
      }
      // For "D:\Data\x" both "D:\" (3) and "D:\Data\" (8) match; the longer mount wins in whatever
      // order the volumes are listed, and `*consumed` becomes 8, which leaves "x".
      if (best == nullptr || m.size() > bestLength) {
        best = &v;
        bestLength = m.size();
        *consumed = length;
        if (mount) *mount = &spelled;
      }
    }
  }
  return best;
}

}  // namespace winsim::storage
