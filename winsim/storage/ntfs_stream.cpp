/*
 * Answers questions about files inside an NTFS image: a stream's runs, a file's facts, a folder's
 * entries. A call opens the image anew, resolves the path with FindEntry and reads the libfsntfs
 * entry it gets; the MFT itself is taken by record number, and its bitmap goes to
 * ReadMftBitmapStream. FindEntry also decides between the file, path and damage errors. The volume
 * is declared before the entry owners, so entries are freed before it closes.
 */
#include "winsim/storage/ntfs_stream.h"

#include <libfsntfs.h>

#include <cwctype>
#include <memory>

#include "winsim/storage/file_attributes.h"
#include "winsim/storage/file_system_info.h"
#include "winsim/storage/fsntfs_volume.h"
#include "winsim/storage/ntfs_mft.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

// Folds one wchar_t at a time by the C locale. Used for stream names; file names are matched by
// libfsntfs.
bool SameFolded(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Records below this hold the file system's own files, which a listing does not show.
constexpr std::uint64_t kFirstUserRecord = 16;

using EntryOwner = std::unique_ptr<libfsntfs_file_entry_t*, void (*)(libfsntfs_file_entry_t**)>;

// The owner holds the address of the caller's pointer and is set up while that is still null, so
// the test is needed when a lookup fails and leaves nothing to free.
void FreeEntry(libfsntfs_file_entry_t** entry) {
  if (*entry) libfsntfs_file_entry_free(entry, nullptr);
}

// 1 with `*entry` set, 0 when there is no such file, -1 on a read error.
int EntryByPath(const NtfsVolume& ntfs, const std::string& path, libfsntfs_file_entry_t** entry) {
  libfsntfs_error_t* error = nullptr;
  const int found = libfsntfs_volume_get_file_entry_by_utf8_path(
      ntfs.volume, reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), entry, &error);
  libfsntfs_error_free(&error);
  return found;
}

bool IsFolder(libfsntfs_file_entry_t* entry) { return libfsntfs_file_entry_has_directory_entries_index(entry, nullptr) == 1; }

// `path` as libfsntfs looks it up: '\' separated, one leading backslash, none trailing; false when
// it is not valid text.
bool LookupPath(std::wstring_view path, std::string* utf8) {
  // Users//a.txt/ becomes \Users\a.txt: slashes turn into backslashes, the doubled one is dropped,
  // one is put in front and the last is removed.
  std::wstring normal;
  for (wchar_t c : path) {
    const wchar_t sep = c == L'/' ? L'\\' : c;
    if (sep == L'\\' && !normal.empty() && normal.back() == L'\\') continue;
    normal.push_back(sep);
  }
  if (normal.empty() || normal.front() != L'\\') normal.insert(normal.begin(), L'\\');
  // The size test keeps the root, which is a single backslash.
  if (normal.size() > 1 && normal.back() == L'\\') normal.pop_back();
  try {
    *utf8 = WideToUtf8(normal);
  } catch (const TextCodecError&) {
    return false;
  }
  return true;
}

// The entry at `path` of an opened image, with the errors DescribeNtfsFile gives.
WinError FindEntry(const NtfsVolume& ntfs, std::wstring_view path, libfsntfs_file_entry_t** entry) {
  std::string utf8;
  if (!LookupPath(path, &utf8)) return kErrorInvalidName;
  const int found = EntryByPath(ntfs, utf8, entry);
  if (found == 1) return kErrorSuccess;
  // Each folder on the way, from the root: one missing, or a file in a folder's place, is "path not
  // found"; a lookup that fails inside a sound folder is a damaged image.
  for (std::size_t at = utf8.find('\\', 1); at != std::string::npos; at = utf8.find('\\', at + 1)) {
    libfsntfs_file_entry_t* folder = nullptr;
    EntryOwner folderOwner(&folder, FreeEntry);
    // For \Users\gone\x.txt the prefixes are \Users and \Users\gone; the second gives 0, so the
    // path is reported as not found. The search starts at 1 to pass over the leading backslash.
    const int step = EntryByPath(ntfs, utf8.substr(0, at), &folder);
    if (step < 0) return kErrorInvalidData;
    if (step == 0 || !IsFolder(folder)) return kErrorPathNotFound;
  }
  return found == 0 ? kErrorFileNotFound : kErrorInvalidData;
}

// The size and the default data stream's extents of an entry, as runs in clusters.
WinError EntryRuns(libfsntfs_file_entry_t* entry, std::uint32_t clusterSize, NtfsStream* out) {
  size64_t size = 0;
  int count = 0;
  if (libfsntfs_file_entry_get_size(entry, &size, nullptr) != 1 ||
      libfsntfs_file_entry_get_number_of_extents(entry, &count, nullptr) != 1)
    return kErrorInvalidData;
  out->size = size;
  out->clusterSize = clusterSize;
  // Advances over sparse runs too, so later runs keep their place in the stream.
  std::int64_t vcn = 0;
  for (int i = 0; i < count; ++i) {
    off64_t offset = 0;
    size64_t length = 0;
    uint32_t flags = 0;
    if (libfsntfs_file_entry_get_extent_by_index(entry, i, &offset, &length, &flags, nullptr) != 1)
      return kErrorInvalidData;
    // With 4096-byte clusters, an extent at 1048576 of 8192 bytes becomes 2 clusters at LCN 256.
    // The division drops a part cluster, and an extent below one cluster gives no run.
    const std::int64_t clusters = static_cast<std::int64_t>(length / clusterSize);
    if (clusters == 0) continue;
    const bool sparse = (flags & LIBFSNTFS_EXTENT_FLAG_IS_SPARSE) != 0;
    out->runs.push_back({vcn, sparse ? -1 : static_cast<std::int64_t>(offset) / clusterSize, clusters});
    vcn += clusters;
  }
  return kErrorSuccess;
}

// An NTFS image opened for the calls below, with its cluster size.
WinError OpenNtfs(const std::filesystem::path& image, NtfsVolume* ntfs, std::uint32_t* clusterSize) {
  // The boot sector is checked first for a cluster size other than zero, because EntryRuns divides
  // by it.
  const BootSectorFacts facts = ReadBootSector(image);
  if (facts.kind != FileSystemKind::ntfs || facts.bytesPerCluster == 0) return kErrorInvalidData;
  if (!ntfs->Open(image)) return kErrorInvalidData;
  *clusterSize = facts.bytesPerCluster;
  return kErrorSuccess;
}

}  // namespace

WinError ReadNtfsStream(const std::filesystem::path& image, std::wstring_view stream, NtfsStream* out) {
  *out = NtfsStream{};
  // Has to precede the ::$DATA test, which would refuse it.
  if (SameFolded(stream, L"$MFT::$BITMAP")) return ReadMftBitmapStream(image, out);
  // The last :: splits path from type: Users\x.txt::$DATA gives the path Users\x.txt. A named
  // stream such as x.txt:s:$DATA has no :: and is not found.
  const std::size_t separator = stream.rfind(L"::");
  if (separator == std::wstring_view::npos || !SameFolded(stream.substr(separator), L"::$DATA"))
    return kErrorFileNotFound;
  NtfsVolume ntfs;
  std::uint32_t clusterSize = 0;
  if (WinError e = OpenNtfs(image, &ntfs, &clusterSize); e != kErrorSuccess) return e;
  libfsntfs_file_entry_t* entry = nullptr;
  EntryOwner owner(&entry, FreeEntry);
  if (SameFolded(stream, L"$MFT::$DATA")) {
    if (libfsntfs_volume_get_file_entry_by_index(ntfs.volume, 0, &entry, nullptr) != 1) return kErrorInvalidData;
  } else {
    if (WinError e = FindEntry(ntfs, stream.substr(0, separator), &entry); e != kErrorSuccess) return e;
    if (IsFolder(entry)) return kErrorFileNotFound;  // a folder has no unnamed data stream
  }
  return EntryRuns(entry, clusterSize, out);
}

WinError DescribeNtfsFile(const std::filesystem::path& image, std::wstring_view path, NtfsFileFacts* out) {
  *out = NtfsFileFacts{};
  const BootSectorFacts facts = ReadBootSector(image);
  if (facts.kind != FileSystemKind::ntfs) return kErrorInvalidData;
  NtfsVolume ntfs;
  if (!ntfs.Open(image)) return kErrorInvalidData;
  libfsntfs_file_entry_t* entry = nullptr;
  EntryOwner owner(&entry, FreeEntry);
  if (WinError e = FindEntry(ntfs, path, &entry); e != kErrorSuccess) return e;
  std::uint64_t reference = 0;
  if (libfsntfs_file_entry_get_file_reference(entry, &reference, nullptr) != 1) return kErrorInvalidData;
  out->fileIndex = reference;
  out->directory = IsFolder(entry);
  std::uint32_t flags = 0;
  // Unreadable flags are not an error; the entry then shows as a plain directory or as normal.
  if (libfsntfs_file_entry_get_file_attribute_flags(entry, &flags, nullptr) != 1) flags = 0;
  // The high bits are NTFS's own index flags; a folder shows as FILE_ATTRIBUTE_DIRECTORY instead.
  out->attributes = flags & 0x0000FFFFu & ~kFileAttributeNormal;
  if (out->directory) out->attributes |= kFileAttributeDirectory;
  // NORMAL stands only alone, so it was masked out above and comes back when no other bit is left:
  // 0x80 becomes 0 and then 0x80 again.
  if (out->attributes == 0) out->attributes = kFileAttributeNormal;
  // A size that cannot be read stays 0 and the call still succeeds.
  if (!out->directory) {
    size64_t size = 0;
    if (libfsntfs_file_entry_get_size(entry, &size, nullptr) == 1) out->size = size;
  }
  return kErrorSuccess;
}

WinError ListNtfsFolder(const std::filesystem::path& image, std::wstring_view path, std::vector<NtfsFolderEntry>* out) {
  out->clear();
  NtfsVolume ntfs;
  std::uint32_t clusterSize = 0;
  if (WinError e = OpenNtfs(image, &ntfs, &clusterSize); e != kErrorSuccess) return e;
  libfsntfs_file_entry_t* folder = nullptr;
  EntryOwner owner(&folder, FreeEntry);
  // The last name is itself the folder here, so its absence is a missing path.
  if (WinError e = FindEntry(ntfs, path, &folder); e != kErrorSuccess)
    return e == kErrorFileNotFound ? kErrorPathNotFound : e;
  if (!IsFolder(folder)) return kErrorPathNotFound;
  int count = 0;
  if (libfsntfs_file_entry_get_number_of_sub_file_entries(folder, &count, nullptr) != 1) return kErrorInvalidData;
  for (int i = 0; i < count; ++i) {
    libfsntfs_file_entry_t* child = nullptr;
    EntryOwner childOwner(&child, FreeEntry);
    std::uint64_t reference = 0;
    size_t units = 0;
    // One unreadable child fails the whole call; `out` may then hold the entries before it.
    if (libfsntfs_file_entry_get_sub_file_entry_by_index(folder, i, &child, nullptr) != 1 ||
        libfsntfs_file_entry_get_file_reference(child, &reference, nullptr) != 1 ||
        libfsntfs_file_entry_get_utf16_name_size(child, &units, nullptr) != 1)
      return kErrorInvalidData;
    // The low 48 bits are the record number: 0x0005000000000005 is record 5, the root's own entry,
    // and is skipped.
    if ((reference & 0x0000FFFFFFFFFFFFull) < kFirstUserRecord) continue;
    std::u16string name(units, u'\0');
    // `units` includes the terminator: a.txt gives 6 and ends as 5. Zero is refused, since units -
    // 1 would wrap.
    if (units == 0 || libfsntfs_file_entry_get_utf16_name(child, reinterpret_cast<std::uint16_t*>(name.data()), units,
                                                          nullptr) != 1)
      return kErrorInvalidData;
    name.resize(units - 1);  // the terminator
    std::wstring wide;
    try {
      wide = Utf16ToWide(name);
    } catch (const TextCodecError&) {
      continue;  // not a name Windows could show
    }
    out->push_back({std::move(wide), IsFolder(child)});
  }
  return kErrorSuccess;
}

}  // namespace winsim::storage
