/*
 * Turns a Windows path or device name into a ResolvedObject: a disk, a volume, a shadow copy,
 * something inside a shadow copy, or a host file. ResolveObject clears the result, looks for the
 * four-character device prefix and passes the rest to the branch for its form; GLOBALROOT names go
 * through ResolveGlobalRoot and paths through ResolveFile. The result carries a shared_ptr to the
 * Machine beside the raw disk and volume pointers found through it, so they must be kept together.
 * This code holds no state between calls.
 */
#include "winsim/storage/object_namespace.h"

#include <cwctype>
#include <optional>

#include "winsim/paths/path_mapper.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// `prefix` must be given in lower case, since just `text` is folded. FoldCase keeps the length, so
// callers can cut the same number of characters off the original name.
bool StartsFolded(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && FoldCase(text.substr(0, prefix.size())) == prefix;
}

// The decimal number that makes up all of `text`.
std::optional<std::uint32_t> WholeNumber(std::wstring_view text) {
  // Nine digits at most keep the sum within 32 bits (999999999 fits), so no overflow test is
  // needed. Leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  return n;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// Characters Windows refuses in a path (the drive's colon and the prefix's '?' are taken off first).
bool HasInvalidCharacters(std::wstring_view path) {
  for (wchar_t c : path) {
    if (c < 32 || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*' || c == L':') return true;
  }
  return false;
}

WinError NeedMachine(std::shared_ptr<const Machine>* machine) {
  MachineRead read = ReadMachine();
  if (!read.machine) return read.error.empty() ? kErrorFileNotFound : kErrorInvalidData;
  *machine = std::move(read.machine);
  return kErrorSuccess;
}

// Disk `number` of the machine.
WinError DiskObject(std::uint32_t number, ResolvedObject* object) {
  std::shared_ptr<const Machine> machine;
  if (WinError e = NeedMachine(&machine); e != kErrorSuccess) return e;
  const DiskModel* disk = machine->FindDisk(number);
  if (!disk) return kErrorFileNotFound;
  object->kind = ObjectKind::disk;
  object->machine = std::move(machine);
  object->disk = disk;
  return kErrorSuccess;
}

void VolumeObject(std::shared_ptr<const Machine> machine, const VolumeModel* volume, ResolvedObject* object) {
  object->kind = ObjectKind::volume;
  object->machine = std::move(machine);
  object->volume = volume;
}

const VolumeModel* VolumeByLetter(const Machine& machine, wchar_t letter) {
  // Stored mounts have an upper-case drive letter, so an exact comparison is enough: 'c' becomes
  // "C:\". A folder mount such as "C:\Data\" is longer and does not match.
  const std::wstring root = {static_cast<wchar_t>(std::towupper(letter)), L':', L'\\'};
  for (const VolumeModel& v : machine.volumes) {
    for (const std::wstring& m : v.entry->mounts)
      if (m == root) return &v;
  }
  return nullptr;
}

// The host path the path mapper gives for `name` into a file object.
WinError MapFile(std::wstring_view name, ResolvedObject* object) {
  std::optional<std::filesystem::path> host;
  try {
    host = ResolveWindowsPath(WideToUtf8(name));
  } catch (const TextCodecError&) {
    return kErrorInvalidName;
  }
  if (!host) return kErrorPathNotFound;
  object->kind = ObjectKind::file;
  object->hostPath = std::move(*host);
  return kErrorSuccess;
}

// Whether what follows a volume's mount or device name names no more than its root.
bool IsRootRest(std::wstring_view rest) {
  while (!rest.empty() && IsSep(rest.front())) rest.remove_prefix(1);
  return rest.empty();
}

// A file path: the host path the mapper gives, and the volume it lies on.
WinError ResolveFile(std::wstring_view path, ResolvedObject* object) {
  std::wstring_view checked = path;
  // The drive's colon is the one colon allowed, so it is cut off before the check: "C:\a" passes,
  // "C:\a:b" gives kErrorInvalidName.
  if (checked.size() >= 2 && IsDriveLetter(checked[0]) && checked[1] == L':') checked.remove_prefix(2);
  if (HasInvalidCharacters(checked)) return kErrorInvalidName;
  if (WinError error = MapFile(path, object); error != kErrorSuccess) return error;
  // The host path is already set; what follows adds the volume. Without a readable section or a
  // matching mount the call still succeeds, with `volume` null and `volumeRoot` false.
  StorageSectionRead read = ReadStorageSection();
  if (read.section && path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') {
    std::size_t consumed = 0;
    if (const VolumeEntry* v = FindLongestMount(*read.section, path, &consumed)) {
      MachineRead machine = ReadMachine();
      if (machine.machine) {
        object->machine = machine.machine;
        // `v` belongs to read.section, while the Machine has a section of its own, so the entry is
        // looked up again there by GUID.
        object->volume = machine.machine->FindVolume(machine.machine->section->FindVolumeByGuid(v->guid));
      }
      // With the mount "D:\Data\", the path "D:\Data" consumes 7 characters and leaves nothing, so
      // it names the root; "D:\Data\x" leaves "x".
      object->volumeRoot = IsRootRest(path.substr(consumed));
    }
  }
  return kErrorSuccess;
}

// A file below a volume named by its device ("Volume{G}\rest", "GLOBALROOT\...\rest").
WinError ResolveVolumeFile(std::wstring_view fullName, std::wstring_view rest, std::shared_ptr<const Machine> machine,
                           const VolumeModel* volume, ResolvedObject* object) {
  // The check gets `rest` and not `fullName`, whose "\\?\" prefix holds a character it refuses.
  // The mapper gets the full name.
  if (HasInvalidCharacters(rest)) return kErrorInvalidName;
  if (WinError error = MapFile(fullName, object); error != kErrorSuccess) return error;
  object->machine = std::move(machine);
  object->volume = volume;
  object->volumeRoot = IsRootRest(rest);
  return kErrorSuccess;
}

WinError ResolveGlobalRoot(std::wstring_view full, std::wstring_view rest, ResolvedObject* object) {
  // rest: what follows "GLOBALROOT".
  if (rest.empty()) return kErrorPathNotFound;
  if (!StartsFolded(rest, L"\\device\\")) return kErrorPathNotFound;
  // "HarddiskVolume2\x" splits into the name "HarddiskVolume2" and the tail "\x". The tail keeps
  // its backslash, which tells a root folder from no tail at all.
  std::wstring_view name = rest.substr(8);
  std::wstring_view tail;
  if (std::size_t sep = name.find(L'\\'); sep != std::wstring_view::npos) {
    tail = name.substr(sep);
    name = name.substr(0, sep);
  }
  // The longest prefix has to be tried first. "harddiskvolumeshadowcopy3" also starts with the two
  // shorter ones, where what is left is no whole number and the name would be reported as not
  // found.
  if (StartsFolded(name, L"harddiskvolumeshadowcopy")) {
    std::optional<std::uint32_t> n = WholeNumber(name.substr(24));
    if (!n) return kErrorFileNotFound;
    std::optional<ShadowCopy> copy = FindShadowCopy(*n);
    if (!copy) return kErrorFileNotFound;
    // An NTFS stream of the copy: its last component names a stream ("$MFT::$DATA",
    // "Users\\x.txt::$DATA"); the path before the "::" is checked as a file's.
    if (const std::size_t streamAt = tail.find(L"::");
        tail.size() > 1 && streamAt != std::wstring_view::npos && tail.find(L'\\', streamAt) == std::wstring_view::npos) {
      // In "\Users\x.txt::$DATA" the "::" is at 12: "\Users\x.txt" is checked, and
      // "Users\x.txt::$DATA" is stored without the leading backslash. A "::" with a backslash
      // after it goes to the file branch, which refuses the colon.
      if (HasInvalidCharacters(tail.substr(0, streamAt))) return kErrorInvalidName;
      object->kind = ObjectKind::stream;
      object->stream = std::wstring(tail.substr(1));
      object->shadow = std::move(*copy);
      return kErrorSuccess;
    }
    if (!tail.empty() && tail != L"\\") {  // a file of the copy
      if (HasInvalidCharacters(tail)) return kErrorInvalidName;
      object->kind = ObjectKind::snapshotFile;
      object->snapshotPath = std::wstring(tail);
      object->shadow = std::move(*copy);
      return kErrorSuccess;
    }
    object->kind = ObjectKind::shadowCopy;
    object->shadow = std::move(*copy);
    return kErrorSuccess;
  }
  if (StartsFolded(name, L"harddiskvolume")) {
    std::optional<std::uint32_t> n = WholeNumber(name.substr(14));
    if (!n) return kErrorFileNotFound;
    std::shared_ptr<const Machine> machine;
    if (WinError e = NeedMachine(&machine); e != kErrorSuccess) return e;
    const VolumeEntry* entry = machine->section->FindVolumeByDeviceNumber(*n);
    if (!entry) return kErrorFileNotFound;
    const VolumeModel* volume = machine->FindVolume(entry);
    // Unlike for a shadow copy, a tail of just a backslash already names a file, the volume's root
    // folder. `volume` is looked up before the shared_ptr is moved; the move leaves the Machine
    // itself in place.
    if (!tail.empty()) return ResolveVolumeFile(full, tail, std::move(machine), volume, object);
    VolumeObject(std::move(machine), volume, object);
    return kErrorSuccess;
  }
  if (StartsFolded(name, L"harddisk")) {
    std::optional<std::uint32_t> n = WholeNumber(name.substr(8));
    if (!n || FoldCase(tail) != L"\\dr0") return kErrorFileNotFound;
    return DiskObject(*n, object);
  }
  return kErrorFileNotFound;
}

}  // namespace

WinError ResolveObject(std::wstring_view name, ResolvedObject* object) {
  *object = ResolvedObject{};
  if (name.empty()) return kErrorPathNotFound;
  const bool devicePrefix = name.size() >= 4 && name[0] == L'\\' && name[1] == L'\\' &&
                            (name[2] == L'.' || name[2] == L'?') && name[3] == L'\\';
  if (!devicePrefix) return ResolveFile(name, object);
  std::wstring_view rest = name.substr(4);

  if (StartsFolded(rest, L"physicaldrive")) {
    std::optional<std::uint32_t> n = WholeNumber(rest.substr(13));
    if (!n) return kErrorFileNotFound;
    return DiskObject(*n, object);
  }
  // Length tells device from folder: "\\.\C:" is the volume, while "\\.\C:\" is its root folder
  // and is handled as a path further down.
  if (rest.size() == 2 && IsDriveLetter(rest[0]) && rest[1] == L':') {
    std::shared_ptr<const Machine> machine;
    if (WinError e = NeedMachine(&machine); e != kErrorSuccess) return e;
    const VolumeModel* volume = VolumeByLetter(*machine, rest[0]);
    if (!volume) return kErrorFileNotFound;
    VolumeObject(std::move(machine), volume, object);
    return kErrorSuccess;
  }
  if (rest.size() > 2 && IsDriveLetter(rest[0]) && rest[1] == L':' && IsSep(rest[2])) return ResolveFile(rest, object);
  if (StartsFolded(rest, L"volume{")) {
    const std::size_t close = rest.find(L'}');
    // "volume" takes positions 0 to 5 and the 38-character GUID 6 to 43, so the closing brace has
    // to be at 43 and the tail starts at 44. This also keeps guid[i] below in range.
    if (close == std::wstring_view::npos || close != 43) return kErrorInvalidName;
    std::wstring_view guid = rest.substr(6, 38);
    std::wstring_view tail = rest.substr(44);
    if (!tail.empty() && !IsSep(tail.front())) return kErrorInvalidName;
    for (std::size_t i = 1; i < 37; ++i) {
      const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      if (dash ? guid[i] != L'-' : !std::iswxdigit(guid[i])) return kErrorInvalidName;
    }
    std::shared_ptr<const Machine> machine;
    if (WinError e = NeedMachine(&machine); e != kErrorSuccess) return e;
    const VolumeEntry* entry = machine->section->FindVolumeByGuid(guid);
    // A volume that is not enumerated is not found by its GUID name, but its device number still
    // reaches it through GLOBALROOT.
    if (!entry || !entry->enumerated) return kErrorFileNotFound;
    const VolumeModel* volume = machine->FindVolume(entry);
    if (!tail.empty()) return ResolveVolumeFile(name, tail, std::move(machine), volume, object);
    VolumeObject(std::move(machine), volume, object);
    return kErrorSuccess;
  }
  if (StartsFolded(rest, L"globalroot")) return ResolveGlobalRoot(name, rest.substr(10), object);
  // "\\?\UNC\server\share" becomes "\\server\share". The temporary string lives until ResolveFile
  // returns.
  if (name[2] == L'?' && StartsFolded(rest, L"unc\\")) return ResolveFile(L"\\\\" + std::wstring(rest.substr(4)), object);
  return kErrorFileNotFound;  // another device of the "\\.\" namespace
}

WinError ResolveVolumeDevice(std::wstring_view name, std::shared_ptr<const Machine>* machine,
                             const VolumeModel** volume) {
  std::wstring device(name);
  // "\\?\Volume{G}\" would resolve to the root folder, which is a file, so one backslash is
  // dropped. With two, one remains and the name no longer refers to the device. The outputs are
  // written on success alone, and `*volume` needs `*machine` kept alive.
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  ResolvedObject object;
  WinError error = ResolveObject(device, &object);
  if (error != kErrorSuccess) return error;
  if (object.kind != ObjectKind::volume) return kErrorInvalidParameter;
  *machine = std::move(object.machine);
  *volume = object.volume;
  return kErrorSuccess;
}

}  // namespace winsim::storage
