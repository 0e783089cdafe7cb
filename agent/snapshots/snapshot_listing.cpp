/*
 * Reads the details file of one created set line by line and keeps its set id, its snapshot level
 * and the number of its device lines, which SnapshotMgr compares with the snapshots found in the
 * listing.
 */
#include "agent/snapshots/snapshot_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

bool ReadSnapshotDetailsFile(const std::string& path, SnapshotDetails* details) {
  *details = SnapshotDetails{};
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  for (std::string line; ReadListingLine(in, &line);) {
    if (line.size() < 2) continue;
    if (StartsWith(line, "SET SHADOW_SET_ID={")) {
      details->setId = BraceSpan(line);
    } else if (StartsWith(line, "SET SHADOW_DEVICE_")) {
      ++details->deviceLines;
    } else if (StartsWith(line, "SET SNAPSHOT_LEVEL=")) {
      bool valid = false;
      const std::int32_t level = LeadingDecimal(line.substr(line.find('=') + 1), &valid);
      // A level line without a valid number counts as -1, the same as no level line.
      details->snapshotLevel = valid ? level : -1;
    }
  }
  return true;
}
