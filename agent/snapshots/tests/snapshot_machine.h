// The machine of the snapshot tests: the ready machine "bios2" (C:, D:, E: and the folder mount
// D:\Data\) with the snapshot tool stand-in in the agent folder (the test's module folder), which
// is also the working directory, as the service has it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/volume_model/volume_records.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"

class SnapshotMachine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets top-level members of the machine profile (a JSON object text), keeping the others.
  void SetProfileMembers(const std::string& members);
  // The stand-in's runs, each argv without argv[0].
  std::vector<std::vector<std::string>> ToolArguments() const;
  // The tool's runs whose first argument starts with `prefix`.
  std::size_t CountRuns(const std::string& prefix) const;
  // The snapshot sets the stand-in holds.
  std::vector<std::string> ToolSets() const;
  // The record of a volume by mount ("C:\\"), with its appliance uuid and object name.
  VolumeEx Volume(const std::wstring& mount) const;
  std::string AgentFile(const std::string& name) const;

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::wstring agent_, previous_, tool_;
};
