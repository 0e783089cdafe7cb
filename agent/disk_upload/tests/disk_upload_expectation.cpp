/*
 * Works out in this process which extents and disk descriptions an upload of the machine's disks
 * should yield, and saves them as one JSON object. The system information comes first, because the
 * disk manager takes its installation data and the metadata step its excluded volumes. The filled
 * manager is then flattened into two JSON arrays.
 */
#include "agent/disk_upload/tests/disk_upload_expectation.h"

#include <picojson.h>
#include <thrift/TToString.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "agent/disk_upload/disk_manager.h"
#include "agent/sysinfo/system_info.h"
#include "testbed/files/whole_file.h"

namespace disk_upload_test {

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Room for two digits and the terminating null that snprintf writes.
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

}  // namespace

bool WriteExpectation(const std::string& machineId, const std::filesystem::path& diskImage,
                      const std::filesystem::path& path) {
  std::optional<SystemInfo> info = CollectSystemInfo(machineId, {.transferDumps = true, .largeClusterSizes = true});
  if (!info) return false;
  disk_manager::DiskManager manager(machineId, info->installation);
  volume_loader::PrepareDiskMetadata(manager, false, info->protectedSystem.excludedVolumes);
  picojson::array extents, metadata;
  for (const auto& list : manager.extents()) {
    for (const disk_manager::RemoteExtent& e : list) {
      picojson::object o;
      o["name"] = picojson::value(e.name);
      // JSON numbers are doubles here, exact for whole values up to 2^53.
      o["here_skip"] = picojson::value(static_cast<double>(e.here.skip));
      o["here_size"] = picojson::value(static_cast<double>(e.here.size));
      o["there_skip"] = picojson::value(static_cast<double>(e.there.skip));
      // An extent without carried bytes gives null, which stays distinct from the empty string of
      // a present but empty block; bytes 0x0a and 0xff give "0aff".
      o["bytes"] = e.here.bytes ? picojson::value(Hex(*e.here.bytes)) : picojson::value();
      extents.emplace_back(o);
    }
  }
  for (const rezeze::DiskMetadata& disk : manager.metadata()) metadata.emplace_back(apache::thrift::to_string(disk));
  picojson::object root;
  root["disk_size"] = picojson::value(static_cast<double>(std::filesystem::file_size(diskImage)));
  root["extents"] = picojson::value(extents);
  root["metadata"] = picojson::value(metadata);
  testbed::WriteAll(path, picojson::value(root).serialize());
  return true;
}

}  // namespace disk_upload_test
