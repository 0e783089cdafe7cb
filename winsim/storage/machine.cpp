/*
 * Checks a storage section against its disk and volume images and turns it into one Machine, or
 * into a text saying why they disagree. Images are stamped first; Build then reads the disks
 * before any volume, because volumes are resolved against disk layouts and keep pointers into
 * them. ReadMachine shares one cached result between callers, failures of Build included, and
 * rebuilds when the section object or a stamp differs. BuildMachine runs the same checks on each
 * call.
 */
#include "winsim/storage/machine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

// Equality over all fields is the cache's test for an unchanged image. A path with no regular file
// keeps the defaults, so a missing image that stays missing compares equal and does not cause a
// rebuild.
struct ImageStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime = 0, ctime = 0;
  bool operator==(const ImageStamp&) const = default;
};

ImageStamp Stamp(const std::filesystem::path& path) {
  struct stat st {};
  ImageStamp s;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

// Disks come first, then volumes; Build relies on this order when it finds volume i at index
// disks.size() + i.
std::vector<ImageStamp> Stamps(const StorageSection& section) {
  std::vector<ImageStamp> out;
  for (const DiskEntry& d : section.disks) out.push_back(Stamp(d.image));
  for (const VolumeEntry& v : section.volumes) out.push_back(Stamp(v.image));
  return out;
}

std::string Name(const VolumeEntry& v) { return "volume " + WideToUtf8(v.guid); }

// Builds into `machine`; returns the reason when the section and its images disagree.
std::string Build(Machine& machine, const std::vector<ImageStamp>& stamps) {
  const StorageSection& section = *machine.section;
  machine.disks.reserve(section.disks.size());
  for (std::size_t i = 0; i < section.disks.size(); ++i) {
    const DiskEntry& d = section.disks[i];
    const std::string name = "disk " + std::to_string(d.number);
    if (!stamps[i].exists) return name + ": image " + d.image.string() + " is not a readable file";
    DiskModel model;
    // Points into the section, which the machine keeps alive through its own shared_ptr.
    model.entry = &d;
    model.size = stamps[i].size;
    if (model.size % d.sectorSize != 0) return name + ": image size is not a multiple of the sector size";
    std::string why;
    if (ReadDiskLayout(d.image, d.sectorSize, &model.layout, &why) != kErrorSuccess) return name + ": " + why;
    machine.disks.push_back(std::move(model));
  }
  std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> used;  // disk -> ranges
  machine.volumes.reserve(section.volumes.size());
  for (std::size_t i = 0; i < section.volumes.size(); ++i) {
    const VolumeEntry& v = section.volumes[i];
    const ImageStamp& stamp = stamps[section.disks.size() + i];
    if (!stamp.exists) return Name(v) + ": image " + v.image.string() + " is not a readable file";
    VolumeModel model;
    model.entry = &v;
    model.size = stamp.size;
    if (v.partition) {
      const DiskModel* disk = machine.FindDisk(v.partition->disk);
      const LayoutEntry* part = disk->layout.FindPartition(v.partition->number);
      if (part == nullptr)
        return Name(v) + ": disk " + std::to_string(v.partition->disk) + " has no partition " +
               std::to_string(v.partition->number);
      model.extents.push_back(Extent{v.partition->disk, part->offset, part->length});
      // Points into the layout of a disk already stored in machine.disks, which must not change
      // from here on.
      model.partition = part;
      model.partitionStyle = disk->layout.style;
    } else {
      model.extents = v.extents;
      // A lone extent that matches a partition's offset and length exactly is treated as that
      // partition; entries numbered 0 are passed over. With several extents the partition stays
      // null.
      if (model.extents.size() == 1) {
        const DiskModel* disk = machine.FindDisk(model.extents[0].disk);
        for (const LayoutEntry& e : disk->layout.entries) {
          if (e.number != 0 && e.offset == model.extents[0].offset && e.length == model.extents[0].length) {
            model.partition = &e;
            model.partitionStyle = disk->layout.style;
          }
        }
      }
    }
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < model.extents.size(); ++k) {
      const Extent& e = model.extents[k];
      const DiskModel* disk = machine.FindDisk(e.disk);
      const std::string at = Name(v) + ": extent " + std::to_string(k);
      // The first extent's disk sets the volume's sector size, so this has to run before the
      // comparison and the modulo below.
      if (k == 0) model.sectorSize = disk->entry->sectorSize;
      if (disk->entry->sectorSize != model.sectorSize) return at + " lies on a disk of another sector size";
      if (e.offset % model.sectorSize != 0 || e.length % model.sectorSize != 0)
        return at + " is not on sector bounds";
      // Subtracting keeps the sum from wrapping. On a disk of 1048576 bytes, offset 1046528 leaves
      // 2048, so a length of 4096 is refused.
      if (e.offset > disk->size || e.length > disk->size - e.offset)
        return at + " ends past the end of disk " + std::to_string(e.disk);
      // Ranges are half-open: 0 to 1024 and 1024 to 2048 only touch, since 1024 < 1024 is false.
      // Earlier extents of the same volume are in the list too, so they may not overlap each other
      // either.
      for (const auto& [start, length] : used[e.disk]) {
        if (e.offset < start + length && start < e.offset + e.length)
          return at + " overlaps another volume on disk " + std::to_string(e.disk);
      }
      used[e.disk].emplace_back(e.offset, e.length);
      total += e.length;
    }
    if (total != model.size)
      return Name(v) + ": image holds " + std::to_string(model.size) + " bytes, its " +
             (v.partition ? "partition " : "extents ") + std::to_string(total);
    machine.volumes.push_back(std::move(model));
  }
  return {};
}

struct Cache {
  std::mutex mutex;
  std::shared_ptr<const StorageSection> section;
  std::vector<ImageStamp> stamps;
  MachineRead read;
};

}  // namespace

const DiskModel* Machine::FindDisk(std::uint32_t number) const {
  for (const DiskModel& d : disks)
    if (d.entry->number == number) return &d;
  return nullptr;
}

// Compares addresses, so `entry` must come from the section this machine holds; an equal copy is
// not found.
const VolumeModel* Machine::FindVolume(const VolumeEntry* entry) const {
  for (const VolumeModel& v : volumes)
    if (v.entry == entry) return &v;
  return nullptr;
}

MachineRead BuildMachine(std::shared_ptr<const StorageSection> section) {
  MachineRead read;
  if (!section) return read;
  auto machine = std::make_shared<Machine>();
  machine->section = std::move(section);
  std::string error = Build(*machine, Stamps(*machine->section));
  if (!error.empty()) {
    read.error = "storage: " + error;
    return read;
  }
  read.machine = std::move(machine);
  return read;
}

MachineRead ReadMachine() {
  static Cache cache;
  StorageSectionRead section = ReadStorageSection();
  if (!section.section) {
    if (!section.error.empty()) ReportStorageError(section.error);
    return MachineRead{nullptr, section.error};
  }
  // Taken before the images are read: an image that changes during Build leaves an outdated stamp
  // in the cache, and the next call rebuilds.
  std::vector<ImageStamp> stamps = Stamps(*section.section);
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Sections are compared by address. The cache's own reference keeps the old one alive, so a new
  // section cannot reuse that address.
  if (cache.section != section.section || cache.stamps != stamps) {
    auto machine = std::make_shared<Machine>();
    machine->section = section.section;
    std::string error = Build(*machine, stamps);
    cache.read = error.empty() ? MachineRead{std::move(machine), {}} : MachineRead{nullptr, "storage: " + error};
    cache.section = section.section;
    cache.stamps = std::move(stamps);
  }
  // Still under the cache's lock, so ReportStorageError must not call back into ReadMachine.
  if (!cache.read.error.empty()) ReportStorageError(cache.read.error);
  return cache.read;
}

void ReportStorageError(const std::string& error) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(mutex);
  if (reported.insert(error).second) std::fprintf(stderr, "winsim: %s\n", error.c_str());
}

}  // namespace winsim::storage
