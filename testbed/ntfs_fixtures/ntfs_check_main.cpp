// ntfs-check [FIXTURE...]: builds each NTFS fixture (all without arguments) on a machine root of its
// own, reads a shadow copy of its volume with the agent's NTFS reader and compares every record with
// libfsntfs: "<fixture>: N records, M mismatches", then each mismatch. Exit status 1 on a mismatch, 2
// for a bad command line (a name that is no fixture).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/logging/log_manager.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/ntfs_fixtures/ntfs_check.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "winsim/cli/command_line.h"
#include "winsim/storage/shadow_copies.h"

int Check(const std::vector<std::string>& names) {
  CLogManager::GetInstance().SelectChannel(kChannelAgent);  // the reader's lines stay in memory
  int status = 0;
  for (const std::string& name : names) {
    try {
      testbed::TempMachineRoot root;
      const testbed::NtfsFixture fixture = testbed::InstallNtfsFixture(name, root.path());
      winsim::storage::ShadowCopy copy;
      if (winsim::storage::CreateShadowCopy(fixture.volumeName, &copy) != 0) {
        std::printf("%s: cannot make a shadow copy\n", name.c_str());
        status = 1;
        continue;
      }
      const testbed::NtfsCheck check =
          testbed::CheckReaderAgainstLibfsntfs(L"\\\\?\\GLOBALROOT" + copy.DevicePath(), copy.image);
      std::printf("%s: %llu records, %zu mismatches\n", name.c_str(), static_cast<unsigned long long>(check.records),
                  check.mismatches.size());
      for (const std::string& m : check.mismatches) std::printf("  %s\n", m.c_str());
      if (!check.mismatches.empty()) status = 1;
    } catch (const std::exception& e) {
      std::printf("%s: %s\n", name.c_str(), e.what());
      status = 1;
    }
  }
  return status;
}

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("ntfs-check",
                               "usage: ntfs-check [FIXTURE...]\n"
                               "Reads every file record of each NTFS fixture (default: all of them) through the agent's\n"
                               "reader and through libfsntfs and prints the records compared and every mismatch.\n"
                               "Exit code 0 when none differ, 1 otherwise, 2 for a bad command line.\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    const std::vector<std::string> all = testbed::NtfsFixtureNames();
    for (const std::string& name : args)
      if (std::find(all.begin(), all.end(), name) == all.end()) return tool.BadCommandLine("no NTFS fixture " + name);
    return Check(args.empty() ? all : args);
  });
}
