// Helpers of the discovery tests: a ready machine on a fresh root with its registry seeds written,
// edits of its profile, and the facts the building tools (not the agent) give about its disks.
#pragma once

#include <gtest/gtest.h>
#include <picojson.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/json/json_parse.h"
#include "winsim/machine/system_facts.h"
#include "winsim/profile/profile.h"

namespace discovery_test {

// Lays the ready machine `name` onto `root` and writes its registry seeds.
inline void InstallMachine(const std::string& name, const testbed::TempMachineRoot& root) {
  std::filesystem::remove_all(root.path() / "registry");
  testbed::InstallReadyMachine(name, root.path());
  ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
}

// Changes the profile through `edit` and writes it back; the registry is seeded again.
inline void EditProfile(const std::function<void(picojson::object&)>& edit) {
  picojson::value root;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), root), "");
  edit(root.get<picojson::object>());
  ASSERT_EQ(winsim::profile::Replace(root.serialize()), 0u);
  ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
}

// The profile's storage volume of device number `device`.
inline picojson::object& StorageVolume(picojson::object& profile, std::uint32_t device) {
  for (picojson::value& v : profile["storage"].get<picojson::object>()["volumes"].get<picojson::array>()) {
    picojson::object& o = v.get<picojson::object>();
    if (static_cast<std::uint32_t>(o["device_number"].get<double>()) == device) return o;
  }
  throw std::runtime_error("no storage volume " + std::to_string(device));
}

inline std::filesystem::path DiskImage(const testbed::TempMachineRoot& root, int disk) {
  return root.path() / "storage" / ("disk" + std::to_string(disk) + ".img");
}

// The bytes of the tools' partition `slot` on disk `disk`: (offset, length), from sfdisk --json.
inline std::pair<std::int64_t, std::int64_t> PartitionBytes(const testbed::TempMachineRoot& root, int disk, int slot) {
  std::optional<testbed::disk_tools::Table> table = testbed::disk_tools::SfdiskTable(DiskImage(root, disk));
  if (!table) throw std::runtime_error("no table on disk " + std::to_string(disk));
  for (const auto& e : table->entries)
    if (e.slot == slot) return {static_cast<std::int64_t>(e.start * 512), static_cast<std::int64_t>(e.sectors * 512)};
  throw std::runtime_error("no partition " + std::to_string(slot));
}
inline std::int64_t PartitionOffset(const testbed::TempMachineRoot& root, int disk, int slot) {
  return PartitionBytes(root, disk, slot).first;
}
inline std::int64_t PartitionLength(const testbed::TempMachineRoot& root, int disk, int slot) {
  return PartitionBytes(root, disk, slot).second;
}

// The log from the moment it is made: the rows of one test share the process's one capture.
class LogSince {
 public:
  explicit LogSince(const testbed::LogCapture& log) : log_(log), at_(log.Text().size()) {}
  std::string Text() const { return log_.Text().substr(at_); }
  std::size_t Count(std::string_view needle) const {
    const std::string text = Text();
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  const testbed::LogCapture& log_;
  std::size_t at_;
};

inline std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace discovery_test
