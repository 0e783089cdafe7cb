// winsim-dump: prints a simulated machine's disks (geometry, decoded layout) and volumes (names,
// mounts, extents, information, free space, NTFS data) and shadow copies (original volume, length,
// writability) as the storage layer answers them.
//   winsim-dump [--root DIR]     the machine root (default: WINSIM_ROOT)
// Exit status 0, 1 when the machine's storage section cannot be loaded, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "winsim/cli/command_line.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/disk_layout.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/storage/storage_handle.h"
#include "winsim/storage/volume_queries.h"
#include "winsim/text/utf.h"

namespace {

using winsim::storage::GetLe;

// Text that cannot be encoded prints as "?", so that one odd label or path does not end the whole
// dump with an exception.
std::string U(const std::wstring& w) {
  try {
    return winsim::WideToUtf8(w);
  } catch (const winsim::TextCodecError&) {
    return "?";
  }
}

// The 16 bytes are copied as they lie, with no byte swapping, because GuidBytes has the same
// memory layout as the encoded GUID. The caller must make sure that 16 bytes can be read from
// `data`.
std::string GuidAt(const char* data) {
  winsim::storage::GuidBytes g;
  std::memcpy(g.data(), data, 16);
  return U(winsim::storage::GuidText(g));
}

// Sends a control without input and leaves in `*out` just the bytes the call reported, so callers
// can check how much came back with `out->size()`. A failure is printed here; callers only need to
// skip their own line when the result is false.
bool Control(const winsim::StorageHandle& h, std::uint32_t code, std::uint32_t size, std::string* out) {
  out->assign(size, '\0');
  std::uint32_t returned = 0;
  const winsim::WinError error = winsim::DeviceIoControl(h, code, nullptr, 0, out->data(), size, &returned);
  out->resize(returned);
  if (error != winsim::kErrorSuccess) std::printf("    (control 0x%08x: error %u)\n", code, error);
  return error == winsim::kErrorSuccess;
}

// Decodes the encoded reply by byte offset instead of using DiskLayout, so the output shows what a
// caller of the control receives. Style and entry count come first, the fields from byte 8 on
// depend on the style, and the entries start at byte 48.
void DumpLayout(const std::string& layout) {
  const std::uint32_t style = GetLe<std::uint32_t>(layout.data(), 0);
  const std::uint32_t count = GetLe<std::uint32_t>(layout.data(), 4);
  if (style == winsim::storage::kPartitionStyleMbr) {
    std::printf("  layout: MBR, signature 0x%08x, %u entries\n", GetLe<std::uint32_t>(layout.data(), 8), count);
  } else if (style == winsim::storage::kPartitionStyleGpt) {
    std::printf("  layout: GPT, disk id %s, usable %llu+%llu, at most %u partitions, %u entries\n",
                GuidAt(layout.data() + 8).c_str(), static_cast<unsigned long long>(GetLe<std::uint64_t>(layout.data(), 24)),
                static_cast<unsigned long long>(GetLe<std::uint64_t>(layout.data(), 32)),
                GetLe<std::uint32_t>(layout.data(), 40), count);
  } else {
    std::printf("  layout: RAW\n");
  }
  // The size test stops at the last entry that is wholly present, whatever the count says. With a
  // count of 4 the reply needs 48 + 4 * 144 = 624 bytes; a reply of 500 bytes would print three
  // entries, since the third ends at 480.
  for (std::uint32_t i = 0; i < count && 48 + 144 * (i + 1) <= layout.size(); ++i) {
    const char* e = layout.data() + 48 + 144 * i;
    const auto offset = static_cast<unsigned long long>(GetLe<std::uint64_t>(e, 8));
    const auto length = static_cast<unsigned long long>(GetLe<std::uint64_t>(e, 16));
    const std::uint32_t number = GetLe<std::uint32_t>(e, 24);
    // Offset, length and number lie at the same place for both styles, but from byte 32 on the
    // entry is read by style: type, flags and hidden sectors for MBR; two GUIDs, attributes and
    // name for GPT.
    if (style == winsim::storage::kPartitionStyleMbr) {
      std::printf("    [%2u] #%u offset %llu length %llu type 0x%02x%s%s hidden %u\n", i, number, offset, length,
                  GetLe<std::uint8_t>(e, 32), GetLe<std::uint8_t>(e, 33) ? " boot" : "",
                  GetLe<std::uint8_t>(e, 34) ? " recognized" : "", GetLe<std::uint32_t>(e, 36));
    } else {
      std::u16string name;
      // The name field runs from byte 72 to the entry's end at 144, which is room for 36 UTF-16
      // units. A name that fills it has no terminating zero, so the limit on `c` is needed as well
      // as the test for zero.
      for (int c = 0; c < 36 && GetLe<std::uint16_t>(e, 72 + 2 * c) != 0; ++c) name.push_back(GetLe<std::uint16_t>(e, 72 + 2 * c));
      std::string text;
      try {
        text = winsim::WideToUtf8(winsim::Utf16ToWide(name));
      } catch (const winsim::TextCodecError&) {
        text = "?";
      }
      std::printf("    [%2u] #%u offset %llu length %llu type %s id %s attributes 0x%016llx name \"%s\"\n", i, number,
                  offset, length, GuidAt(e + 32).c_str(), GuidAt(e + 48).c_str(),
                  static_cast<unsigned long long>(GetLe<std::uint64_t>(e, 64)), text.c_str());
    }
  }
}

// Each query stands alone: a control that fails loses its own line and the next one is still
// tried. Only a failed open ends the disk's section early.
void DumpDisk(const std::wstring& dosName) {
  const std::wstring device = L"\\\\.\\" + dosName;
  std::printf("%s\n", U(device).c_str());
  winsim::StorageHandle h;
  if (winsim::WinError e = winsim::CreateFileW(device, winsim::kGenericRead, 3, winsim::kOpenExisting, 0, &h); e != 0) {
    std::printf("  open: error %u\n", e);
    return;
  }
  std::string g;
  // The last field read starts at byte 24 and is 8 bytes long, so a reply under 32 bytes is not
  // decoded. The buffer is larger than that to leave room for data that follows the geometry.
  if (Control(h, winsim::kIoctlDiskGetDriveGeometryEx, 256, &g) && g.size() >= 32) {
    std::printf("  geometry: %llu cylinders, media %u, %u heads, %u sectors, %u bytes per sector, %llu bytes\n",
                static_cast<unsigned long long>(GetLe<std::uint64_t>(g.data(), 0)), GetLe<std::uint32_t>(g.data(), 8),
                GetLe<std::uint32_t>(g.data(), 12), GetLe<std::uint32_t>(g.data(), 16), GetLe<std::uint32_t>(g.data(), 20),
                static_cast<unsigned long long>(GetLe<std::uint64_t>(g.data(), 24)));
  }
  // This control returns no data; its error code is the answer. Any error, not just write
  // protection, therefore prints as "no".
  std::printf("  writable: %s\n",
              winsim::DeviceIoControl(h, winsim::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, nullptr) == 0 ? "yes" : "no");
  std::string a;
  if (Control(h, winsim::kIoctlDiskGetDiskAttributes, 16, &a))
    std::printf("  attributes: 0x%016llx\n", static_cast<unsigned long long>(GetLe<std::uint64_t>(a.data(), 8)));
  std::string layout;
  // 64 KiB holds the header and 454 entries, as (65536 - 48) / 144 is a little under 455.
  if (Control(h, winsim::kIoctlDiskGetDriveLayoutEx, 64 * 1024, &layout)) DumpLayout(layout);
}

// `dosName` is a name such as HarddiskVolume1, while the mount query needs the volume's GUID name.
// `names` has to be the complete device list, because the GUID name is found by searching it for
// an entry with the same target device.
void DumpVolume(const std::wstring& dosName, const std::vector<winsim::DosDevice>& names) {
  const std::wstring device = L"\\\\?\\GLOBALROOT\\Device\\" + dosName;
  std::printf("%s\n", U(device).c_str());
  std::wstring guidName;
  for (const winsim::DosDevice& n : names) {
    // The prefix must stand at the start of the name, so HarddiskVolume1 itself does not match.
    // The target is tested for presence before it is read. If several names lead to the device,
    // the last one is used.
    if (n.name.compare(0, 6, L"Volume") == 0 && n.device && *n.device == L"\\Device\\" + dosName)
      guidName = L"\\\\?\\" + n.name + L"\\";
  }
  std::printf("  name: %s\n", guidName.empty() ? "(not enumerated)" : U(guidName).c_str());
  if (!guidName.empty()) {
    std::vector<wchar_t> paths(261);
    std::uint32_t needed = 0;
    // The first try has room for 261 characters. If the list is longer, the call reports the
    // length it needs, and it is repeated once with a buffer of that size.
    winsim::WinError e = winsim::GetVolumePathNamesForVolumeNameW(guidName, paths.data(), 261, &needed);
    if (e == winsim::kErrorMoreData) {
      paths.assign(needed, L'\0');
      e = winsim::GetVolumePathNamesForVolumeNameW(guidName, paths.data(), needed, &needed);
    }
    std::string mounts;
    // The result is a run of zero-terminated strings closed by an empty one. For a first string of
    // "C:\" the pointer moves 3 + 1 = 4 characters to the next string, or to the zero that ends
    // the loop. After an error the buffer is not looked at.
    for (const wchar_t* p = paths.data(); e == 0 && *p; p += std::wcslen(p) + 1) {
      mounts += ' ';
      mounts += U(p);
    }
    // The temporary error string lives until the end of the full expression, so its `c_str()` is
    // still valid while printf runs.
    std::printf("  mounts:%s\n", e == 0 ? mounts.c_str() : (" error " + std::to_string(e)).c_str());
  }
  winsim::StorageHandle h;
  if (winsim::WinError e = winsim::CreateFileW(device, winsim::kGenericRead, 3, winsim::kOpenExisting, 0, &h); e != 0) {
    std::printf("  open: error %u\n", e);
    return;
  }
  std::string length;
  if (Control(h, winsim::kIoctlDiskGetLengthInfo, 8, &length))
    std::printf("  length: %llu\n", static_cast<unsigned long long>(GetLe<std::uint64_t>(length.data(), 0)));
  std::string extents;
  // The count is at byte 0 and the 24-byte extent records start at byte 8. For the second extent,
  // with i = 1, the disk number is at 32, the offset at 40 and the length at 48.
  if (Control(h, winsim::kIoctlVolumeGetVolumeDiskExtents, 65536, &extents)) {
    const std::uint32_t count = GetLe<std::uint32_t>(extents.data(), 0);
    for (std::uint32_t i = 0; i < count; ++i)
      std::printf("  extent: disk %u offset %llu length %llu\n", GetLe<std::uint32_t>(extents.data(), 8 + 24 * i),
                  static_cast<unsigned long long>(GetLe<std::uint64_t>(extents.data(), 16 + 24 * i)),
                  static_cast<unsigned long long>(GetLe<std::uint64_t>(extents.data(), 24 + 24 * i)));
  }
  winsim::VolumeInformation info;
  // This query and the free space query take a root path with a trailing backslash and do not use
  // the handle; the open above names the volume device itself, without the backslash.
  if (winsim::WinError e = winsim::GetVolumeInformationW(device + L"\\", &info); e == 0) {
    std::printf("  information: %s label \"%s\" serial %08x flags 0x%08x\n", U(info.fileSystem).c_str(),
                U(info.label).c_str(), info.serial, info.flags);
  } else {
    std::printf("  information: error %u\n", e);
  }
  std::uint64_t total = 0, free = 0;
  if (winsim::WinError e = winsim::GetDiskFreeSpaceExW(device + L"\\", nullptr, &total, &free); e == 0) {
    std::printf("  space: %llu bytes, %llu free\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(free));
  } else {
    std::printf("  space: error %u\n", e);
  }
  winsim::NtfsVolumeDataBuffer ntfs;
  // A failure is silent here, so a volume that has no NTFS data to report just lacks this line.
  if (winsim::QueryNtfsVolumeData(h, &ntfs) == 0) {
    std::printf("  ntfs: serial %016llx, %llu sectors, %llu clusters (%llu free), %u bytes per sector, %u per cluster,"
                " %u per record, MFT at %llu (valid %llu), mirror at %llu\n",
                static_cast<unsigned long long>(ntfs.VolumeSerialNumber),
                static_cast<unsigned long long>(ntfs.NumberSectors),
                static_cast<unsigned long long>(ntfs.TotalClusters),
                static_cast<unsigned long long>(ntfs.FreeClusters), ntfs.BytesPerSector, ntfs.BytesPerCluster,
                ntfs.BytesPerFileRecordSegment, static_cast<unsigned long long>(ntfs.MftStartLcn),
                static_cast<unsigned long long>(ntfs.MftValidDataLength),
                static_cast<unsigned long long>(ntfs.Mft2StartLcn));
  }
}

// The original volume's name is printed before the open, so it appears even for a copy that cannot
// be opened.
void DumpShadowCopy(const winsim::storage::ShadowCopy& copy) {
  const std::wstring device = L"\\\\?\\GLOBALROOT" + copy.DevicePath();
  std::printf("%s\n  volume: \\\\?\\Volume%s\\\n", U(device).c_str(), U(copy.volumeGuid).c_str());
  winsim::StorageHandle h;
  if (winsim::WinError e = winsim::CreateFileW(device, winsim::kGenericRead, 3, winsim::kOpenExisting, 0, &h); e != 0) {
    std::printf("  open: error %u\n", e);
    return;
  }
  std::string length;
  if (Control(h, winsim::kIoctlDiskGetLengthInfo, 8, &length))
    std::printf("  length: %llu\n", static_cast<unsigned long long>(GetLe<std::uint64_t>(length.data(), 0)));
  std::uint32_t returned = 0;
  // The control is sent directly rather than through Control, since a refusal is an ordinary
  // answer here: the error code goes inside the "no (...)" text instead of on a failure line of
  // its own.
  const winsim::WinError writable = winsim::DeviceIoControl(h, winsim::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &returned);
  std::printf("  writable: %s\n", writable == 0 ? "yes" : ("no (" + std::to_string(writable) + ")").c_str());
}

// The machine is read first, so that a configuration that cannot be loaded gives a failing exit
// status before anything is printed. Later errors on single disks or volumes are only printed, and
// the result is still 0.
int Dump(const winsim::cli::Tool& tool) {
  winsim::storage::MachineRead machine = winsim::storage::ReadMachine();
  // A null machine with an empty error text means that there was no storage section, as opposed to
  // one that failed to load.
  if (!machine.machine) return tool.Fail(machine.error.empty() ? "the machine has no storage section" : machine.error);
  const std::vector<winsim::DosDevice> names = winsim::DosDevices();
  std::printf("disks\n");
  for (const winsim::DosDevice& n : names)
    if (n.name.compare(0, 13, L"PhysicalDrive") == 0) DumpDisk(n.name);
  std::printf("volumes\n");
  // Shadow copy devices share the HarddiskVolume prefix: HarddiskVolumeShadowCopy1 passes the
  // first test and is kept out by the second. They are listed in their own section below.
  for (const winsim::DosDevice& n : names)
    if (n.name.compare(0, 14, L"HarddiskVolume") == 0 && n.name.compare(0, 24, L"HarddiskVolumeShadowCopy") != 0)
      DumpVolume(n.name, names);
  std::printf("shadow copies\n");
  for (const winsim::storage::ShadowCopy& copy : winsim::storage::ListShadowCopies()) DumpShadowCopy(copy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("winsim-dump",
                               "usage: winsim-dump [--root DIR]\n"
                               "Prints the machine's disks, volumes and shadow copies as the storage layer answers them.\n"
                               "  --root DIR  the machine root (default: WINSIM_ROOT)\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      // A trailing `--root` without a directory fails this test and is reported as an unknown
      // argument.
      if (args[i] == "--root" && i + 1 < args.size()) {
        // The root is handed on through the environment, so it must be set before Dump reads the
        // machine. The increment skips the directory in the loop, and if the option is repeated
        // the last one wins.
        setenv("WINSIM_ROOT", args[++i].c_str(), 1);
      } else {
        return tool.BadCommandLine("unknown argument " + args[i]);
      }
    }
    return Dump(tool);
  });
}
