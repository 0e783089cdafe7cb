// A small storage machine for the storage tests, built by mkmachine from machines/storage_test.json
// under a fresh machine root:
//   disk 0: MBR, signature 0x1234abcd: an active NTFS primary partition (C:), an extended partition
//           with two logical NTFS partitions (D:, also mounted at C:\Mnt\Data\; and one reachable
//           only by its GLOBALROOT name), then the first half of the spanned volume F:;
//   disk 1: GPT: a FAT32 EFI system partition without a mount, an NTFS partition with 128 KiB
//           clusters (E:), then the second half of F:;
//   disk 2: no table, 4096-byte sectors, holding the NTFS volume G: by its extent.
// The profile's storage member is Storage() with the test's changes, written by WriteProfile.
#pragma once

#include <picojson.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "testbed/machine_root/temp_machine_root.h"

namespace storage_test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

inline constexpr const char* kGuidC = "{c0000000-0000-4000-8000-000000000001}";
inline constexpr const char* kGuidD = "{d0000000-0000-4000-8000-000000000002}";
inline constexpr const char* kGuidHidden = "{a0000000-0000-4000-8000-000000000003}";
inline constexpr const char* kGuidEsp = "{e5000000-0000-4000-8000-000000000004}";
inline constexpr const char* kGuidE = "{e0000000-0000-4000-8000-000000000005}";
inline constexpr const char* kGuidF = "{f0000000-0000-4000-8000-000000000006}";
inline constexpr const char* kGuidG = "{60000000-0000-4000-8000-000000000007}";
inline constexpr const char* kEspUniqueGuid = "E5000000-0000-4000-8000-000000000004";

// Runs `command` through the shell; throws with its output when it fails.
std::string Shell(const std::string& command);

class StorageMachine {
 public:
  StorageMachine();

  const std::filesystem::path& root() const { return root_.path(); }
  // "disk<N>.img", or "vol<N>.img" for volume N: 1 C, 2 D, 3 hidden, 4 ESP, 5 E, 6 F, 7 G.
  std::filesystem::path Image(const std::string& name) const { return root() / "storage" / name; }
  // The storage member as built; its "volumes" in device number order.
  picojson::object Storage() const { return storage_; }
  void WriteProfile(const picojson::object& storage) const;
  void WriteProfile() const { WriteProfile(storage_); }

 private:
  testbed::TempMachineRoot root_;
  picojson::object storage_;
};

// A member path in a picojson object, made when missing: Set(o, {"volumes", "0", "faults", "open"}, v).
void Set(picojson::object& object, std::initializer_list<std::string> path, picojson::value value);

}  // namespace storage_test
