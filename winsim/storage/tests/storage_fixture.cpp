#include "winsim/storage/tests/storage_fixture.h"

#include <stdexcept>

#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "winsim/profile/profile.h"

namespace storage_test {
namespace {

using picojson::array;
using picojson::object;
using picojson::value;

value Num(std::uint64_t n) { return value(static_cast<double>(n)); }

value ExtentValue(std::uint32_t disk, std::uint64_t offset, std::uint64_t length) {
  object e;
  e["disk"] = Num(disk);
  e["offset"] = Num(offset);
  e["length"] = Num(length);
  return value(e);
}

value Texts(std::initializer_list<const char*> items) {
  array a;
  for (const char* item : items) a.emplace_back(item);
  return value(a);
}

object Volume(const char* guid, std::uint32_t device, const char* image, std::initializer_list<const char*> mounts) {
  object v;
  v["guid"] = value(guid);
  v["device_number"] = Num(device);
  v["image"] = value(std::string("storage/") + image);
  v["mounts"] = Texts(mounts);
  return v;
}

value Partition(std::uint32_t disk, std::uint32_t number) {
  object p;
  p["disk"] = Num(disk);
  p["number"] = Num(number);
  return value(p);
}

void Sparse(const std::filesystem::path& path, std::uint64_t size) {
  Shell("truncate -s " + std::to_string(size) + " '" + path.string() + "'");
}

void Ntfs(const std::filesystem::path& path, std::uint64_t size, std::uint64_t start, std::uint32_t sector,
          std::uint32_t cluster, const std::string& label) {
  Sparse(path, size);
  Shell("mkntfs -F -Q -q -p " + std::to_string(start) + " -s " + std::to_string(sector) + " -c " + std::to_string(cluster) +
      " -H 255 -S 63 -L " + label + " '" + path.string() + "'");
}

}  // namespace

std::string Shell(const std::string& command) {
  testbed::CommandResult result = testbed::RunCommand(command + " 2>&1");
  if (result.exitCode != 0) throw std::runtime_error(command + " failed: " + result.out);
  return result.out;
}

StorageMachine::StorageMachine() {
  const std::filesystem::path dir = root() / "storage";
  std::filesystem::create_directories(dir);
  Sparse(dir / "disk0.img", 64 * kMiB);
  Shell("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=32768, type=7, bootable\\n"
      "start=34816, size=63488, type=5\\nstart=36864, size=16384, type=7\\nstart=55296, size=16384, type=7\\n'"
      " | sfdisk -q '" + (dir / "disk0.img").string() + "'");
  Sparse(dir / "disk1.img", 128 * kMiB);
  Shell("printf 'label: gpt\\nlabel-id: 0B1D15C0-5E1F-4A11-9000-0000000000D1\\n"
      "start=2048, size=81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=" + std::string(kEspUniqueGuid) +
      ", name=\"EFI system partition\", attrs=\"RequiredPartition\"\\n"
      "start=83968, size=65536, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=E0000000-0000-4000-8000-000000000005, name=\"Basic data partition\", attrs=\"GUID:63\"\\n'"
      " | sfdisk -q '" + (dir / "disk1.img").string() + "'");
  Sparse(dir / "disk2.img", 16 * kMiB);

  Ntfs(dir / "c.img", 16 * kMiB, 2048, 512, 4096, "System");
  Ntfs(dir / "d.img", 8 * kMiB, 36864, 512, 4096, "Data");
  Ntfs(dir / "hidden.img", 8 * kMiB, 55296, 512, 4096, "Recovery");
  Sparse(dir / "esp.img", 40 * kMiB);
  Shell("mkfs.vfat -F 32 -s 1 -S 512 -n SYSTEM -i 5e1f0001 '" + (dir / "esp.img").string() + "' >/dev/null");
  Ntfs(dir / "e.img", 32 * kMiB, 83968, 512, 131072, "Big");
  Ntfs(dir / "f.img", 16 * kMiB, 98304, 512, 4096, "Spanned");
  Ntfs(dir / "g.img", 8 * kMiB, 256, 4096, 4096, "Fourk");
  testbed::WriteAll(root() / "drives/c/Windows/win.ini", "; for 16-bit app support\r\n");
  testbed::WriteAll(root() / "drives/d/Reports/q1.txt", "first quarter\r\n");

  array disks;
  for (std::uint32_t n = 0; n < 3; ++n) {
    object d;
    d["number"] = Num(n);
    d["image"] = value("storage/disk" + std::to_string(n) + ".img");
    d["sector_size"] = Num(n == 2 ? 4096 : 512);
    disks.emplace_back(d);
  }
  array volumes;
  object c = Volume(kGuidC, 1, "c.img", {"C:\\"});
  c["partition"] = Partition(0, 1);
  volumes.emplace_back(c);
  object d = Volume(kGuidD, 2, "d.img", {"D:\\", "C:\\Mnt\\Data\\"});
  d["partition"] = Partition(0, 2);
  volumes.emplace_back(d);
  object hidden = Volume(kGuidHidden, 3, "hidden.img", {});
  hidden["partition"] = Partition(0, 3);
  hidden["enumerated"] = value(false);
  volumes.emplace_back(hidden);
  object esp = Volume(kGuidEsp, 4, "esp.img", {});
  esp["partition"] = Partition(1, 1);
  volumes.emplace_back(esp);
  object e = Volume(kGuidE, 5, "e.img", {"E:\\"});
  e["partition"] = Partition(1, 2);
  volumes.emplace_back(e);
  object f = Volume(kGuidF, 6, "f.img", {"F:\\"});
  f["extents"] = value(array{ExtentValue(0, 48 * kMiB, 8 * kMiB), ExtentValue(1, 80 * kMiB, 8 * kMiB)});
  volumes.emplace_back(f);
  object g = Volume(kGuidG, 7, "g.img", {"G:\\"});
  g["extents"] = value(array{ExtentValue(2, kMiB, 8 * kMiB)});
  volumes.emplace_back(g);
  storage_["disks"] = value(disks);
  storage_["volumes"] = value(volumes);
  WriteProfile();
}

void StorageMachine::WriteProfile(const picojson::object& storage) const {
  object profile;
  profile["storage"] = value(storage);
  if (winsim::profile::Replace(value(profile).serialize()) != winsim::kErrorSuccess)
    throw std::runtime_error("the profile cannot be written");
}

void Set(object& o, std::initializer_list<std::string> path, value v) {
  value* at = nullptr;
  object* current = &o;
  std::size_t i = 0;
  for (const std::string& name : path) {
    ++i;
    value* next = nullptr;
    if (at != nullptr && at->is<array>()) {
      next = &at->get<array>().at(std::stoul(name));
    } else {
      next = &(*current)[name];
    }
    if (i == path.size()) {
      *next = std::move(v);
      return;
    }
    if (!next->is<object>() && !next->is<array>()) *next = value(object{});
    at = next;
    if (next->is<object>()) current = &next->get<object>();
  }
}

}  // namespace storage_test
