/*
 * Answers the Win32 volume queries from the simulated machine's profile and volume images. Queries
 * on names and mounts take the storage section through Section; several fall back to the profile's
 * short "volumes" and "drives" forms when there is none. Queries on a volume's contents resolve
 * the path to an object first, then read the boot sector and cluster counts of its image. Faults
 * set in the profile are answered ahead of the data they replace. The state kept between calls is
 * the caller's VolumeFind and a process-wide set of one-time faults already answered.
 */
#include "winsim/storage/volume_queries.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <optional>
#include <set>

#include "winsim/messages/system_error.h"
#include "winsim/paths/machine_root.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/file_system_info.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/object_namespace.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

using storage::FoldCase;
using storage::StorageSection;
using storage::StorageSectionRead;
using storage::VolumeEntry;
using storage::VolumeModel;

// The storage section, or the error to answer: kErrorSuccess with a null section when the profile has
// none (the short forms apply), kErrorInvalidData when it is malformed.
WinError Section(std::shared_ptr<const StorageSection>* section) {
  StorageSectionRead read = storage::ReadStorageSection();
  if (!read.error.empty()) {
    // The caller gets just an error code, so the text that says what is malformed is reported
    // here.
    storage::ReportStorageError(read.error);
    return kErrorInvalidData;
  }
  *section = std::move(read.section);
  return kErrorSuccess;
}

// length counts wchar_t and must include the terminator: a 49-character volume name needs 50. On
// failure the buffer is not touched.
WinError CopyName(const std::wstring& text, wchar_t* buffer, std::uint32_t length) {
  if (buffer == nullptr || length < text.size() + 1) return kErrorFilenameExceedsRange;
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return kErrorSuccess;
}

// The volume whose root `root` names ("C:\", a folder mount, "\\?\Volume{g}\", the GLOBALROOT form).
WinError VolumeOfRoot(std::wstring_view root, std::shared_ptr<const storage::Machine>* machine,
                      const VolumeModel** volume) {
  // Hands out the machine together with the raw volume pointer, so the caller can hold the shared
  // machine for as long as it uses the volume. Both outputs stay unset on error. A path that is on
  // a volume but below its root answers kErrorDirNotRoot, while one on no volume answers
  // kErrorPathNotFound.
  storage::ResolvedObject object;
  WinError error = storage::ResolveObject(root, &object);
  if (error != kErrorSuccess) return error;
  if (object.kind != storage::ObjectKind::file || object.volume == nullptr) return kErrorPathNotFound;
  if (!object.volumeRoot) return kErrorDirNotRoot;
  *machine = std::move(object.machine);
  *volume = object.volume;
  return kErrorSuccess;
}

// The set of (machine root, volume) pairs whose "234 once" fault was answered in this process.
bool TakeMoreDataOnce(const std::wstring& guid) {
  // insert reports true the first time a key is seen, which is the one time the fault fires. The
  // machine root is in the key, so a process that switches to another machine gets the fault again
  // there. The mutex covers the shared set.
  static std::mutex mutex;
  static std::set<std::string> answered;
  std::lock_guard<std::mutex> lock(mutex);
  return answered.insert(MachineRoot().string() + "|" + WideToUtf8(guid)).second;
}

// Writes each item with its terminator and then one more: "C:\" and "E:\" take 4 + 4 + 1 = 9
// characters, an empty list takes 1. The needed size is stored before the buffer is checked, so a
// call with a null buffer serves to learn the size.
WinError WriteMultiString(const std::vector<std::wstring>& items, wchar_t* buffer, std::uint32_t size,
                          std::uint32_t* needed) {
  std::wstring multi;
  for (const std::wstring& item : items) {
    multi += item;
    multi.push_back(L'\0');
  }
  multi.push_back(L'\0');
  *needed = static_cast<std::uint32_t>(multi.size());
  if (buffer == nullptr || size < multi.size()) return kErrorMoreData;
  multi.copy(buffer, multi.size());
  return kErrorSuccess;
}

// Uses the volume name as the member key exactly as given, without folding case. Text that cannot
// be converted, in the argument or in a stored path, answers kErrorInvalidName.
WinError LegacyPathNames(std::wstring_view volumeName, wchar_t* buffer, std::uint32_t size, std::uint32_t* needed) {
  std::optional<std::vector<std::string>> paths;
  std::vector<std::wstring> wide;
  try {
    paths = profile::TextList({"volumes", WideToUtf8(volumeName)});
    if (!paths) return kErrorFileNotFound;
    for (const std::string& path : *paths) wide.push_back(Utf8ToWide(path));
  } catch (const TextCodecError&) {
    return kErrorInvalidName;
  }
  return WriteMultiString(wide, buffer, size, needed);
}

// Searches the short form backwards, from path to volume: every volume's list is scanned and the
// first path equal to the mount point, ignoring case, wins. A path that cannot be decoded is
// skipped so that it does not hide later matches.
WinError LegacyVolumeName(std::wstring_view mountPoint, std::wstring* volumeName) {
  std::optional<std::vector<std::string>> volumes = profile::MemberNames({"volumes"});
  if (!volumes) return kErrorFileNotFound;
  const std::wstring wanted = FoldCase(mountPoint);
  for (const std::string& volume : *volumes) {
    std::optional<std::vector<std::string>> paths = profile::TextList({"volumes", volume});
    if (!paths) continue;
    for (const std::string& path : *paths) {
      try {
        if (FoldCase(Utf8ToWide(path)) == wanted) {
          *volumeName = Utf8ToWide(volume);
          return kErrorSuccess;
        }
      } catch (const TextCodecError&) {
      }
    }
  }
  return kErrorFileNotFound;
}

std::vector<DosDevice> LegacyDrives() {
  std::optional<std::vector<std::string>> names = profile::MemberNames({"drives"});
  // Without a "drives" member the machine has a C: drive; a member that is present but empty gives
  // no drives.
  if (!names) return {{L"C:", L"\\Device\\HarddiskVolume2"}};
  std::vector<DosDevice> drives;
  for (const std::string& name : *names) {
    try {
      // The device stays empty when the profile has no text for it. Such a name still appears in
      // the full list, but QueryDosDeviceW answers kErrorFileNotFound when asked for it.
      DosDevice drive{Utf8ToWide(name), std::nullopt};
      if (std::optional<std::string> device = profile::Text({"drives", name})) drive.device = Utf8ToWide(*device);
      drives.push_back(std::move(drive));
    } catch (const TextCodecError&) {
    }
  }
  return drives;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

}  // namespace

// Takes a snapshot of the names of the enumerated volumes, so later profile changes do not affect
// a running search. The find is reset first and filled last: after any error, a too small buffer
// included, it is not open and the search has to start over. A profile without a storage section
// answers kErrorNoMoreFiles.
WinError FindFirstVolumeW(wchar_t* name, std::uint32_t length, VolumeFind* find) {
  *find = VolumeFind{};
  std::shared_ptr<const StorageSection> section;
  if (WinError error = Section(&section); error != kErrorSuccess) return error;
  if (section && section->findFirstVolumeFault) return *section->findFirstVolumeFault;
  VolumeFind found;
  if (section) {
    for (const VolumeEntry& v : section->volumes)
      if (v.enumerated) found.names_.push_back(v.VolumeName());
  }
  if (found.names_.empty()) return kErrorNoMoreFiles;
  if (WinError error = CopyName(found.names_[0], name, length); error != kErrorSuccess) return error;
  // Name 0 has just been delivered, so the next call starts at 1.
  found.next_ = 1;
  found.open_ = true;
  *find = std::move(found);
  return kErrorSuccess;
}

// The position moves after a successful copy, so a caller whose buffer was too short can retry and
// get the same name. Reaching the end leaves the find open; it still needs FindVolumeClose.
WinError FindNextVolumeW(VolumeFind& find, wchar_t* name, std::uint32_t length) {
  if (!find.open_) return kErrorInvalidHandle;
  if (find.next_ >= find.names_.size()) return kErrorNoMoreFiles;
  if (WinError error = CopyName(find.names_[find.next_], name, length); error != kErrorSuccess) return error;
  ++find.next_;
  return kErrorSuccess;
}

WinError FindVolumeClose(VolumeFind& find) {
  if (!find.open_) return kErrorInvalidHandle;
  // Clears the open mark as well, so a second close answers kErrorInvalidHandle.
  find = VolumeFind{};
  return kErrorSuccess;
}

// Has no error channel: a missing trailing backslash, as in "C:", and every resolve failure come
// back as kDriveNoRootDir.
std::uint32_t GetDriveTypeW(std::wstring_view root) {
  if (root.empty() || root.back() != L'\\') return kDriveNoRootDir;
  std::shared_ptr<const storage::Machine> machine;
  const VolumeModel* volume = nullptr;
  if (VolumeOfRoot(root, &machine, &volume) != kErrorSuccess) return kDriveNoRootDir;
  return volume->entry->driveType;
}

// Each property comes from the profile's override if there is one, otherwise from the boot sector.
// Results gather in a local, so info is unchanged on any error.
WinError GetVolumeInformationW(std::wstring_view root, VolumeInformation* info) {
  if (root.empty() || root.back() != L'\\') return kErrorInvalidName;
  std::shared_ptr<const storage::Machine> machine;
  const VolumeModel* volume = nullptr;
  if (WinError error = VolumeOfRoot(root, &machine, &volume); error != kErrorSuccess) return error;
  const VolumeEntry& v = *volume->entry;
  if (v.faults.information) return *v.faults.information;
  const storage::BootSectorFacts facts = storage::ReadBootSector(v.image);
  VolumeInformation out;
  out.fileSystem = v.overrides.fileSystem.value_or(storage::FileSystemName(facts.kind));
  // An override of the file system name gets a volume past this check even when its boot sector is
  // not recognised. Its label then stays empty unless that is overridden too.
  if (out.fileSystem.empty()) return kErrorUnrecognizedVolume;
  out.flags = v.overrides.flags.value_or(storage::DefaultFileSystemFlags(facts.kind));
  // Keeps the low 32 bits of the boot sector's serial: 0x1234567889ABCDEF would give 0x89ABCDEF.
  out.serial = v.overrides.serial.value_or(static_cast<std::uint32_t>(facts.serial));
  if (v.overrides.label) {
    out.label = *v.overrides.label;
  } else if (facts.kind != storage::FileSystemKind::unknown) {
    if (WinError error = storage::ReadVolumeLabel(v.image, facts, &out.label); error != kErrorSuccess) return error;
  }
  *info = std::move(out);
  return kErrorSuccess;
}

namespace {

// The profile's space entry for a folder on no profile volume.
std::optional<storage::FolderSpace> FolderSpaceOf(std::wstring_view directory) {
  // The entry belongs to the section, which this function holds just until it returns, so the
  // result is a copy and not a pointer.
  const std::shared_ptr<const StorageSection> section = storage::ReadStorageSection().section;
  const storage::FolderSpace* space = section ? section->FindFolderSpace(directory) : nullptr;
  if (space == nullptr) return std::nullopt;
  return *space;
}

}  // namespace

// Three sources, tried in order: the image of the profile volume that holds the directory, the
// profile's space entry for the folder, and the host file system behind it. Unlike
// GetDiskFreeSpaceW, it accepts a directory below the root.
WinError GetDiskFreeSpaceExW(std::wstring_view directory, std::uint64_t* freeToCaller, std::uint64_t* total,
                             std::uint64_t* totalFree) {
  storage::ResolvedObject object;
  if (WinError error = storage::ResolveObject(directory, &object); error != kErrorSuccess) return error;
  if (object.kind != storage::ObjectKind::file) return kErrorInvalidParameter;
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
  std::uint64_t callerBytes = 0;
  if (object.volume != nullptr) {
    const VolumeEntry& v = *object.volume->entry;
    if (v.faults.freeSpace) return *v.faults.freeSpace;
    const storage::BootSectorFacts facts = storage::ReadBootSector(v.image);
    if (facts.kind == storage::FileSystemKind::unknown) return kErrorUnrecognizedVolume;
    std::uint64_t freeClusters = 0;
    if (WinError error = storage::CountFreeClusters(v.image, facts, &freeClusters); error != kErrorSuccess) return error;
    totalBytes = facts.totalClusters * facts.bytesPerCluster;
    // Image volumes have no per-caller limit here, so both free figures are equal: 1000 free
    // clusters of 4096 bytes give 4096000 for each.
    freeBytes = callerBytes = freeClusters * facts.bytesPerCluster;
  } else if (const std::optional<storage::FolderSpace> space = FolderSpaceOf(directory)) {
    if (space->error) return *space->error;
    totalBytes = space->capacity;
    freeBytes = callerBytes = space->available;
  } else {
    struct statvfs st {};
    if (::statvfs(object.hostPath.c_str(), &st) != 0) {
      return errno == ENOENT ? kErrorPathNotFound : Win32ErrorFromErrno(errno);
    }
    // statvfs counts blocks in units of f_frsize, not f_bsize. f_bavail leaves out blocks reserved
    // for privileged users, so the caller's figure can be below the total free one.
    totalBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    freeBytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
    callerBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Each output may be null, and none is written until every check has passed.
  if (freeToCaller) *freeToCaller = callerBytes;
  if (total) *total = totalBytes;
  if (totalFree) *totalFree = freeBytes;
  return kErrorSuccess;
}

WinError GetDiskFreeSpaceW(std::wstring_view root, std::uint32_t* sectorsPerCluster, std::uint32_t* bytesPerSector,
                           std::uint64_t* freeClusters, std::uint64_t* totalClusters) {
  if (root.empty() || root.back() != L'\\') return kErrorInvalidName;
  storage::ResolvedObject object;
  if (WinError error = storage::ResolveObject(root, &object); error != kErrorSuccess) return error;
  std::filesystem::path image;
  // A shadow copy is measured from its own image and has no volume entry, so the free-space fault
  // is not consulted for it.
  if (object.kind == storage::ObjectKind::shadowCopy) {
    image = object.shadow.image;
  } else if (object.kind == storage::ObjectKind::file && object.volume != nullptr && object.volumeRoot) {
    const VolumeEntry& v = *object.volume->entry;
    if (v.faults.freeSpace) return *v.faults.freeSpace;
    image = v.image;
  } else {
    return kErrorDirNotRoot;
  }
  const storage::BootSectorFacts facts = storage::ReadBootSector(image);
  // The sector size is a divisor below, so zero must be refused here. With 4096-byte clusters and
  // 512-byte sectors the quotient is 8.
  if (facts.kind == storage::FileSystemKind::unknown || facts.bytesPerSector == 0) return kErrorUnrecognizedVolume;
  std::uint64_t freeCount = 0;
  if (WinError error = storage::CountFreeClusters(image, facts, &freeCount); error != kErrorSuccess) return error;
  if (sectorsPerCluster) *sectorsPerCluster = facts.bytesPerCluster / facts.bytesPerSector;
  if (bytesPerSector) *bytesPerSector = facts.bytesPerSector;
  if (freeClusters) *freeClusters = freeCount;
  if (totalClusters) *totalClusters = facts.totalClusters;
  return kErrorSuccess;
}

WinError GetVolumePathNamesForVolumeNameW(std::wstring_view volumeName, wchar_t* buffer, std::uint32_t size,
                                          std::uint32_t* needed) {
  std::shared_ptr<const StorageSection> section;
  if (WinError error = Section(&section); error != kErrorSuccess) return error;
  if (!section) return LegacyPathNames(volumeName, buffer, size, needed);
  const std::wstring folded = FoldCase(volumeName);
  // The folded form is 10 characters of "\\?\volume", 38 of braced GUID and a closing backslash,
  // 49 in all. The GUID's own characters are not checked; a wrong one simply matches no volume and
  // answers kErrorFileNotFound.
  if (folded.size() != 49 || folded.compare(0, 10, L"\\\\?\\volume") != 0 || folded.back() != L'\\')
    return kErrorInvalidName;
  const VolumeEntry* v = section->FindVolumeByGuid(folded.substr(10, 38));
  // A volume that is not enumerated is hidden here just as it is from FindFirstVolumeW.
  if (v == nullptr || !v->enumerated) return kErrorFileNotFound;
  switch (v->faults.mountPaths) {
    case storage::MountPathsFault::error: return v->faults.mountPathsError;
    case storage::MountPathsFault::emptyList: return WriteMultiString({}, buffer, size, needed);
    case storage::MountPathsFault::moreDataOnce:
      // The first call for the volume fails with kErrorMoreData whatever the buffer size, and the
      // null buffer makes WriteMultiString store just the needed size. A call made only to learn
      // the size uses up the fault too. Later calls leave the switch and get the real list.
      if (TakeMoreDataOnce(v->guid)) {
        WriteMultiString(v->mounts, nullptr, 0, needed);
        return kErrorMoreData;
      }
      break;
    case storage::MountPathsFault::none: break;
  }
  return WriteMultiString(v->mounts, buffer, size, needed);
}

// Tries three spellings in turn: a volume GUID path, a GLOBALROOT device path, then a mount point
// of the section. The first two must be ruled out before the mount search, which is for ordinary
// paths.
WinError GetVolumeNameForVolumeMountPointW(std::wstring_view mountPoint, std::wstring* volumeName) {
  std::shared_ptr<const StorageSection> section;
  if (WinError error = Section(&section); error != kErrorSuccess) return error;
  if (!section) return LegacyVolumeName(mountPoint, volumeName);
  if (mountPoint.empty() || mountPoint.back() != L'\\') return kErrorInvalidName;
  const std::wstring folded = FoldCase(mountPoint);
  // A volume name given as its own mount point is answered with the entry's stored spelling, not
  // the caller's.
  if (folded.size() == 49 && folded.compare(0, 10, L"\\\\?\\volume") == 0) {
    const VolumeEntry* v = section->FindVolumeByGuid(folded.substr(10, 38));
    if (v == nullptr || !v->enumerated) return kErrorFileNotFound;
    *volumeName = v->VolumeName();
    return kErrorSuccess;
  }
  if (folded.compare(0, 15, L"\\\\?\\globalroot\\") == 0) {
    std::shared_ptr<const storage::Machine> machine;
    const storage::VolumeModel* volume = nullptr;
    if (WinError error = storage::ResolveVolumeDevice(mountPoint, &machine, &volume); error != kErrorSuccess)
      return error;
    if (volume == nullptr || !volume->entry->enumerated) return kErrorFileNotFound;
    *volumeName = volume->entry->VolumeName();
    return kErrorSuccess;
  }
  std::size_t consumed = 0;
  const VolumeEntry* v = storage::FindLongestMount(*section, mountPoint, &consumed);
  if (v == nullptr) return kErrorFileNotFound;
  // The longest mount must cover the whole argument. "C:\dir\" on a volume mounted at "C:\"
  // matches 3 of 7 characters, so it is a plain folder and not a mount point.
  if (consumed != mountPoint.size()) return kErrorNotAReparsePoint;
  *volumeName = v->VolumeName();
  return kErrorSuccess;
}

// Works on the text of the path and the section alone; whether the file exists is not checked.
// Without a section the GUID and device branches are skipped, and a path in either form ends in
// kErrorInvalidName.
WinError GetVolumePathNameW(std::wstring_view fileName, std::wstring* volumePath) {
  std::shared_ptr<const StorageSection> section;
  if (WinError error = Section(&section); error != kErrorSuccess) return error;
  std::wstring path(fileName);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  const std::wstring folded = FoldCase(path);
  // 48 is the length up to the closing brace, so the trailing backslash is optional and a longer
  // path below the volume is accepted. The prefix of 11 includes the opening brace, while the GUID
  // is cut from 10 to keep it.
  if (section && folded.size() >= 48 && folded.compare(0, 11, L"\\\\?\\volume{") == 0) {
    const VolumeEntry* v = section->FindVolumeByGuid(folded.substr(10, 38));
    if (v == nullptr || !v->enumerated) return kErrorFileNotFound;
    *volumePath = v->VolumeName();
    return kErrorSuccess;
  }
  if (section && folded.compare(0, 36, L"\\\\?\\globalroot\\device\\harddiskvolume") == 0) {
    std::size_t end = 36;
    while (end < folded.size() && std::iswdigit(folded[end])) ++end;
    // At least one digit is needed, or stoul would throw. At most 9 keeps the number within 32
    // bits, since 999999999 is below 4294967295. For "HarddiskVolume12\a" end stops at 38 and the
    // answer is the path up to there plus a backslash.
    if (end == 36 || end - 36 > 9) return kErrorFileNotFound;
    const VolumeEntry* v = section->FindVolumeByDeviceNumber(static_cast<std::uint32_t>(std::stoul(folded.substr(36, end - 36))));
    if (v == nullptr) return kErrorFileNotFound;
    *volumePath = path.substr(0, end) + L"\\";
    return kErrorSuccess;
  }
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') {
    std::size_t consumed = 0;
    const std::wstring* mount = nullptr;
    // The longest mount wins, so a file under a folder mount "C:\mnt\" gets that folder and not
    // "C:\". With no match the drive's root is returned in upper case, whether or not such a drive
    // exists.
    if (section && storage::FindLongestMount(*section, path, &consumed, &mount)) {
      *volumePath = *mount;
      return kErrorSuccess;
    }
    *volumePath = {static_cast<wchar_t>(std::towupper(path[0])), L':', L'\\'};
    return kErrorSuccess;
  }
  // Network paths are cut after the share: in "\\srv\docs\a.txt" server is 5 and share is 10,
  // which gives "\\srv\docs\". The third character is tested to keep "\\?\" and "\\.\" paths out
  // of this branch.
  if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.') {
    std::size_t server = path.find(L'\\', 2);
    if (server == std::wstring::npos || server == 2) return kErrorInvalidName;
    std::size_t share = path.find(L'\\', server + 1);
    if (share == server + 1) return kErrorInvalidName;
    *volumePath = path.substr(0, share == std::wstring::npos ? path.size() : share) + L"\\";
    return kErrorSuccess;
  }
  return kErrorInvalidName;
}

// The order matters, because QueryDosDeviceW takes the first match: the profile's own dosNames
// come last and cannot replace a name built from a volume or disk. A malformed section gives an
// empty list, so lookups then answer kErrorFileNotFound.
std::vector<DosDevice> DosDevices() {
  std::shared_ptr<const StorageSection> section;
  if (Section(&section) != kErrorSuccess) return {};
  if (!section) return LegacyDrives();
  std::vector<DosDevice> names;
  for (const VolumeEntry& v : section->volumes) {
    // A mount of 3 characters is a drive root, and "E:\" is listed as "E:". Folder mounts are
    // longer and have no device name.
    for (const std::wstring& m : v.mounts)
      if (m.size() == 3) names.push_back({m.substr(0, 2), v.DevicePath()});
  }
  for (const VolumeEntry& v : section->volumes)
    if (v.enumerated) names.push_back({L"Volume" + v.guid, v.DevicePath()});
  for (const storage::DiskEntry& d : section->disks)
    names.push_back({L"PhysicalDrive" + std::to_wstring(d.number),
                     L"\\Device\\Harddisk" + std::to_wstring(d.number) + L"\\DR0"});
  // Hidden volumes are listed under this name too, unlike under the Volume{GUID} one.
  for (const VolumeEntry& v : section->volumes)
    names.push_back({L"HarddiskVolume" + std::to_wstring(v.deviceNumber), v.DevicePath()});
  for (const auto& [name, device] : section->dosNames) names.push_back({name, device});
  return names;
}

// A null name lists all names; otherwise the result is the target of one name, matched without
// regard to case. The return value counts the characters written with both closing terminators:
// "\Device\HarddiskVolume2" has 23, so it returns 25. Zero means failure, and lastError is set
// only then.
std::uint32_t QueryDosDeviceW(const wchar_t* deviceName, wchar_t* buffer, std::uint32_t size, WinError* lastError) {
  std::vector<DosDevice> names = DosDevices();
  std::wstring multi;
  if (deviceName == nullptr) {
    for (const DosDevice& d : names) {
      multi += d.name;
      multi.push_back(L'\0');
    }
  } else {
    const std::wstring wanted = FoldCase(deviceName);
    auto it = std::find_if(names.begin(), names.end(), [&](const DosDevice& d) { return FoldCase(d.name) == wanted; });
    if (it == names.end() || !it->device) {
      *lastError = kErrorFileNotFound;
      return 0;
    }
    multi = *it->device;
    multi.push_back(L'\0');
  }
  multi.push_back(L'\0');
  // The needed size is not reported, so a caller has to enlarge its buffer and try again.
  if (buffer == nullptr || size < multi.size()) {
    *lastError = kErrorInsufficientBuffer;
    return 0;
  }
  multi.copy(buffer, multi.size());
  return static_cast<std::uint32_t>(multi.size());
}

}  // namespace winsim
