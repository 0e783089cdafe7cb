// snapshots: one backup's snapshot work on the machine under WINSIM_ROOT, run from the agent folder
// (this program's folder, which holds the snapshot tool and rezeze.cfg): checks the VSS writers,
// takes the snapshot sets of every NTFS volume with a mount path, maps the writers' and the forced
// files to them, prints the level, the sets and the files by volume, and releases the sets. Standard
// output carries those alone; the log lines, among them each wait between snapshot levels, go to
// standard error. Without the snapshot tool beside it nothing is started.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/snapshots/snapshot_mgr.h"
#include "agent/snapshots/snapshot_preparation.h"
#include "agent/snapshots/snapshot_tool.h"
#include "agent/snapshots/writer_helper.h"
#include "agent/volume_model/volume_enumeration.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "common/util/file_helpers.h"
#include "winsim/cli/command_line.h"
#include "winsim/process/process.h"
#include "winsim/storage/volume_queries.h"

namespace {

namespace cli = winsim::cli;

const cli::Tool kTool(
    "snapshots",
    "usage: snapshots [--incremental] [--guid SYSTEM_GUID]\n"
    "Takes a full backup's snapshot sets (an incremental one's with --incremental), maps the writers'\n"
    "files to them, prints the level, the sets and the files by volume, then releases the sets.\n"
    "Settings come from rezeze.cfg beside this program. Exit code 0 when the sets were taken, 1 when\n"
    "not, 2 for a bad command line.\n");

// The volumes with at least one mount path and their file systems (the snapshots take the NTFS ones).
std::vector<VolumeEx> BackupVolumes() {
  std::vector<VolumeEx> volumes;
  for (const std::wstring& name : EnumerateVolumes().value_or(std::vector<std::wstring>{})) {
    winsim::VolumeInformation info;
    if (winsim::GetVolumeInformationW(name, &info) != winsim::kErrorSuccess) continue;
    std::vector<std::wstring> paths;
    winsim::WinError error = winsim::kErrorSuccess;
    if (!GetVolumePathNames(name, paths, &error) || error != winsim::kErrorSuccess) continue;
    VolumeEx volume = volume_ex::MakeVolumeEx({name, WideToUtf8(name)});
    volume.volume.fileSystemName = WideToUtf8(info.fileSystem);
    for (const std::wstring& p : paths) volume.volume.mountPointNames.push_back(WideToUtf8(p));
    if (!volume.volume.mountPointNames.empty()) volumes.push_back(std::move(volume));
  }
  return volumes;
}

int Run(const std::vector<std::string>& args) {
  bool incremental = false;
  std::string guid = "00000000-0000-0000-0000-000000000000";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--incremental") {
      incremental = true;
    } else if (args[i] == "--guid" && i + 1 < args.size()) {
      guid = args[++i];
    } else {
      return kTool.BadCommandLine("unknown argument " + args[i]);
    }
  }
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);  // the platform probe behind the tool's name logs
  const std::string tool = WideToUtf8(SnapshotToolPath());
  std::error_code error;
  if (!std::filesystem::is_regular_file(tool, error))
    return kTool.Fail("the snapshot tool " + tool + " is not there; nothing was started");
  std::FILE* out = cli::SeparateStandardOutput();
  if (out == nullptr) return kTool.Fail(std::string("cannot set up standard output: ") + std::strerror(errno));
  log.SetConsole(true);
  winsim::SetCurrentDirectory(GetModuleDirectory());

  const std::vector<VolumeEx> volumes = BackupVolumes();
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  std::shared_ptr<SnapshotMgr> manager;
  PrepareSnapshots(manager, volumes, 0x20 | (incremental ? 0 : kSnapshotFullBackup), guid, &stop);
  SnapshotMgr& mgr = *manager;
  if (!mgr.created()) return kTool.Fail("no snapshots: " + mgr.lastError());
  std::fprintf(out, "level: %d\n", mgr.snapshotLevel());
  for (const SnapshotSetInfo& set : mgr.currentSets()) {
    std::fprintf(out, "set %s\n", set.setId.c_str());
    for (const SnapshotInfo& s : set.snapshots)
      std::fprintf(out, "  %s [%s] %s\n", s.sourceVolumeName.c_str(), s.sourceVolumeMountPoints.c_str(),
                  s.shadowCopyDeviceName.c_str());
  }
  std::fprintf(out, "backup snapshots: %zu\n", mgr.backupSnapshots().size());
  for (const SnapshotInfo& s : mgr.backupSnapshots())
    std::fprintf(out, "  %d %s %s\n", static_cast<int>(s.shadowCopyNumber), s.shadowCopySetId.c_str(), s.sourceVolumeName.c_str());

  const std::shared_ptr<writer_parser::CWriterHelper> helper = MapWriterMetadata(volumes, {}, mgr.GetSnapshots());
  for (const auto& [volume, mounts] : helper->filesByVolume())
    for (const auto& [mount, files] : mounts) {
      std::fprintf(out, "files of %s (%s) on %s:\n", WideToUtf8(mount).c_str(), WideToUtf8(volume).c_str(),
                  WideToUtf8(helper->snapshotByMountPoint().at(mount)).c_str());
      for (const std::wstring& file : files) std::fprintf(out, "  %s\n", WideToUtf8(file).c_str());
    }

  std::fprintf(out, "released: %s\n", mgr.ReleaseSnapshots() ? "all" : "not every file");
  std::vector<SnapshotInfo> left;
  if (mgr.LoadSnapshotsListing(left)) std::fprintf(out, "snapshots left: %zu\n", left.size());
  if (std::fclose(out) != 0) return kTool.Fail(std::string("cannot write standard output: ") + std::strerror(errno));
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
