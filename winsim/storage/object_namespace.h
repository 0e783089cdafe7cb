// The object namespace of the simulated machine: what a name given to CreateFileW or a volume query
// refers to, compared without regard to case. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "winsim/errors/win_error.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"

namespace winsim::storage {

// Names and what they refer to:
//   "\\.\PhysicalDriveN", "\\?\GLOBALROOT\Device\HarddiskN\DR0"    disk N
//   "\\?\Volume{G}"                                                the volume device (enumerated ones)
//   "\\.\X:", "\\?\X:"                                             the volume device by drive letter
//   "\\?\GLOBALROOT\Device\HarddiskVolumeN"                        volume N, also when not enumerated
//   "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"              a shadow copy (read-only)
//   "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN\$MFT::$DATA"  an NTFS stream of the copy (also
//   "...ShadowCopyN\" + path + "::$DATA", a file's unnamed data stream)
//   "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN\" + path      a file of the copy's NTFS image
//   "\\?\Volume{G}\" + path, "X:\" + path, a folder mount + path,
//   "\\?\GLOBALROOT\Device\HarddiskVolumeN\" + path                a file in the volume's files root
//   any other path                                                 a host file, through the path mapper
// Unknown devices give kErrorFileNotFound, an unknown object folder kErrorPathNotFound, a malformed
// name kErrorInvalidName.

enum class ObjectKind : std::uint8_t { disk, volume, shadowCopy, file, stream, snapshotFile };

struct ResolvedObject {
  ObjectKind kind = ObjectKind::file;
  std::shared_ptr<const Machine> machine;  // disks and volumes, and files when the machine has storage
  const DiskModel* disk = nullptr;
  const VolumeModel* volume = nullptr;  // a volume device, or the volume a file lies on
  ShadowCopy shadow;
  std::wstring stream;  // streams: the path from the copy's root, such as "$MFT::$DATA" or "Users\\x::$DATA"
  std::wstring snapshotPath;  // files of a shadow copy: the path from the copy's root, "\\Users\\x"
  std::filesystem::path hostPath;  // files
  bool volumeRoot = false;         // the file names the root folder of a volume
};

WinError ResolveObject(std::wstring_view name, ResolvedObject* object);

// The volume a device name ("\\?\Volume{G}", "\\.\X:", the GLOBALROOT form; one trailing backslash
// allowed) refers to.
WinError ResolveVolumeDevice(std::wstring_view name, std::shared_ptr<const Machine>* machine,
                             const VolumeModel** volume);

}  // namespace winsim::storage
