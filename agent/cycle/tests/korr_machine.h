// The machine of the Korr mode tests: the ready machine "korr" (NTFS volumes C: and D:) with the
// snapshot tool and Vuva.dir stand-ins in the agent folder (the test's module folder), which is also
// the working directory, as the service has it; and what independent NTFS tools say of its images.
// Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/vuva_dir/vuva_dir.h"
#include "winsim/sync/sync.h"

namespace korr_test {

// Clusters [first, first + count) of a volume.
struct ClusterRun {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// The current machine root's volume at `drive`: its GUID path ("\\?\Volume{...}\"), its id
// ("12ab34cd_..."), and its image (relative ones taken from `root`).
std::wstring VolumeGuidPath(char drive);
std::string VolumeId(char drive);
std::filesystem::path VolumeImage(const std::filesystem::path& root, char drive);

// ntfsinfo's and fsntfsinfo's view of a volume image: the MFT's record count (the initialized size of
// $MFT's data over the record size, rounded up), the cluster size and a file's data runs ('/' path).
std::uint64_t MftRecords(const std::filesystem::path& image);
std::uint64_t ClusterSize(const std::filesystem::path& image);
std::vector<ClusterRun> FileRuns(const std::filesystem::path& image, const std::string& path);

// Runs the mkmachine edit steps (a JSON array text) on the volume at `mount` ("C:") of the machine
// at `root`.
void EditVolume(const std::filesystem::path& root, const std::string& mount, const std::string& stepsJson);

class KorrMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // rezeze.cfg holds `lines` ("KEY=value" lines); the configuration instances are read afresh.
  void Configure(const std::string& lines);
  // KorrMain with the test's stop event.
  bool Run();
  // The mkmachine edit steps (a JSON array text) run on the volume at `mount` ("C:").
  void Edit(const std::string& mount, const std::string& stepsJson) { EditVolume(root_.path(), mount, stepsJson); }

  // The volume GUID path, its id and its image, by drive letter (VolumeGuidPath and so on below).
  std::wstring GuidPath(char drive) const { return VolumeGuidPath(drive); }
  std::string Id(char drive) const { return VolumeId(drive); }
  std::filesystem::path Image(char drive) const { return VolumeImage(root_.path(), drive); }
  // The agent folder's "<id><suffix>" of the volume.
  std::filesystem::path VolumeFile(char drive, const std::string& suffix) const {
    return agent_ / (Id(drive) + suffix);
  }

  // The Vuva.dir stand-in's runs so far.
  std::vector<testbed::VuvaRun> VuvaRuns() const { return testbed::VuvaRuns(agent_); }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::filesystem::path agent_;
  winsim::Event stop_{winsim::Event::ResetMode::kManual, false};

 private:
  std::filesystem::path previous_;
};

// Whether every cluster of `runs` lies in a range, and whether any does.
bool CoversAll(const std::vector<testbed::VuvaRange>& ranges, const std::vector<ClusterRun>& runs,
               std::uint64_t cluster);
bool CoversAny(const std::vector<testbed::VuvaRange>& ranges, const std::vector<ClusterRun>& runs,
               std::uint64_t cluster);

// The same bytes in both files (both must exist).
bool SameBytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korr_test
