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

class KorrMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // rezeze.cfg holds `lines` ("KEY=value" lines); the configuration instances are read afresh.
  void Configure(const std::string& lines);
  // KorrMain with the test's stop event.
  bool Run();
  // The mkmachine edit steps (a JSON array text) run on the volume at `mount` ("C:").
  void Edit(const std::string& mount, const std::string& stepsJson);

  // The volume GUID path ("\\?\Volume{...}\"), its id ("12ab34cd_...") and its image, by drive letter.
  std::wstring GuidPath(char drive) const;
  std::string Id(char drive) const;
  std::filesystem::path Image(char drive) const;
  // The agent folder's "<id><suffix>" of the volume.
  std::filesystem::path VolumeFile(char drive, const std::string& suffix) const;

  // The Vuva.dir stand-in's runs so far.
  std::vector<testbed::VuvaRun> VuvaRuns() const { return testbed::VuvaRuns(agent_); }

  // ntfsinfo's and fsntfsinfo's view of a volume image: the MFT's record count (the initialized size of
  // $MFT's data over the record size, rounded up), the cluster size and a file's data runs ('/' path).
  static std::uint64_t MftRecords(const std::filesystem::path& image);
  static std::uint64_t ClusterSize(const std::filesystem::path& image);
  static std::vector<ClusterRun> FileRuns(const std::filesystem::path& image, const std::string& path);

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
