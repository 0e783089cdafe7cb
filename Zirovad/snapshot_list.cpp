/*
 * Turns a directory's "snapshots.txt" into snapshot records, first running the external snapshot
 * tool to write that file when it is absent. LoadSnapshotList resolves the path once, asks
 * SnapshotToolName for an executable only on the missing-file branch, and then hands the opened
 * stream to ParseSnapshotListing. The tool's name joins a base chosen by Windows version to a
 * suffix chosen by native processor.
 */
#include "Zirovad/snapshot_list.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "Zirovad/run_command.h"
#include "Zirovad/run_log.h"
#include "winsim/machine/os_version.h"
#include "winsim/machine/system_facts.h"
#include "winsim/paths/path_mapper.h"

namespace zirovad {
namespace {

constexpr char kListingName[] = "snapshots.txt";

// The base name by Windows version, or nullptr when the tool has no build for it.
const char* ToolBaseName(std::uint32_t major, std::uint32_t minor) {
  if (major >= 7) return "drevik-2008-r2";
  if (major == 6 && minor == 0) return "drevik-2008";
  // Minor versions above 3 match no branch: 6.3 gives "drevik-2008-r2", 6.4 gives nullptr.
  if (major == 6 && minor >= 1 && minor <= 3) return "drevik-2008-r2";
  if (major == 5 && minor == 2) return "drevik-2003";
  return nullptr;
}

}  // namespace

bool SnapshotToolName(std::string* name) {
  winsim::SystemInfo system;
  winsim::GetNativeSystemInfo(&system);
  winsim::OsVersionInfoEx version;
  winsim::WinError error = 0;
  // A failed query falls back to a default-constructed version, so the lookup below does not
  // depend on what the call left behind.
  if (!winsim::GetVersionEx(&version, &error)) version = winsim::OsVersionInfoEx{};
  const char* base = ToolBaseName(version.majorVersion, version.minorVersion);
  if (base == nullptr) {
    WriteLog(kLogErrors, "Failed to get proper vshadow name: major: %u, minor: %u \r\n", version.majorVersion,
             version.minorVersion);
    return false;
  }
  const char* suffix = nullptr;
  if (system.processorArchitecture == winsim::kProcessorArchitectureAmd64) suffix = "-x64.exe";
  if (system.processorArchitecture == winsim::kProcessorArchitectureIntel) suffix = "-x86.exe";
  if (suffix == nullptr) {
    WriteLog(kLogErrors, "Failed to get proper vshadow name: processor: %u \r\n",
             static_cast<unsigned>(system.processorArchitecture));
    return false;
  }
  *name = std::string(base) + suffix;
  return true;
}

bool LoadSnapshotList(const std::string& directory, std::vector<SnapshotInfo>* list) {
  const std::optional<std::filesystem::path> path = winsim::ResolveWindowsPath(directory + kListingName);
  std::error_code ec;
  // With the error_code overload a failed check returns false instead of throwing, so a file whose
  // status cannot be read also leads to a tool run.
  if (!path || !std::filesystem::exists(*path, ec)) {
    WriteLog(kLogFacts, "snapshots.txt doesn't exist \r\n");
    std::string tool;
    if (!SnapshotToolName(&tool)) {
      WriteLog(kLogErrors, "Failed to get vshadow \r\n");
      return false;
    }
    if (RunCommand::RunToFile(tool, "-q", directory, kListingName) != 0) {
      WriteLog(kLogErrors, "Failed to run command to get snapshots \r\n");
      return false;
    }
  }
  if (!path) return true;  // a name no file can have reads as empty
  std::ifstream in(*path, std::ios::binary);
  if (!in.is_open()) return true;
  ParseSnapshotListing(in, list);
  // Reaching the end of the file sets eof and perhaps fail, but not bad, so only a real read error
  // makes this false.
  return !in.bad();
}

}  // namespace zirovad
