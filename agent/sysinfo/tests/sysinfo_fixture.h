// A machine for one test: a fresh machine root whose profile is `json` (its registry seeds
// written), with the agent's log captured. The volume selection is the profile's ("volume_selection").
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/volumes/volume_loader.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/machine/system_facts.h"
#include "winsim/profile/profile.h"

class SysinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<testbed::LogCapture>();
    volume_loader::SetVolumeLoader(volume_loader::MakeProfileVolumeLoader());
  }

  // Replaces the machine: the profile and a registry holding only its seeds.
  void UseProfile(const std::string& json) {
    std::filesystem::remove_all(root_.path() / "registry");
    ASSERT_EQ(winsim::profile::Replace(json), 0u) << json;
    ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
  }
  std::string LogText() const { return log_->Text(); }

  testbed::TempMachineRoot root_;
  std::unique_ptr<testbed::LogCapture> log_;
};
