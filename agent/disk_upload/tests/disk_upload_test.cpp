// disk-upload as an operator runs it after voduzo-register: a child process in an agent folder of its
// own on the UEFI machine, against the appliance stand-in running as another child process. A check
// script compares the appliance's files with the extents this test computes for the same machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/disk_upload/tests/disk_upload_expectation.h"
#include "testbed/appliance/standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"

namespace {

namespace fs = std::filesystem;

constexpr char kGuid[] = "d15c0a11-5e1f-4000-8000-000000000001";

class DiskUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(discovery_test::InstallMachine("uefi", root_)); }

  // An agent folder holding the command, the stand-in's CA as its trusted certificate and `cfg`.
  fs::path AgentFolder(const std::string& name, const testbed::StandInProcess::Ports& ports, const std::string& cfg) {
    const fs::path folder = root_.path() / name;
    fs::create_directories(folder / "certs" / "self-signed");
    fs::copy_file(DISK_UPLOAD, folder / "disk-upload");
    fs::permissions(folder / "disk-upload", fs::perms::owner_all);
    fs::copy_file(ports.ca, folder / "certs" / "self-signed" / "appliance.pem");
    testbed::WriteAll(folder / "rezeze.cfg",
                      "SERVER=127.0.0.1\r\nPORT=" + std::to_string(ports.manager) + "\r\n" + cfg);
    return folder;
  }
  static testbed::CommandResult Run(const fs::path& folder) {
    return testbed::RunCommand("timeout 300 '" + (folder / "disk-upload").string() + "' 2>'" +
                               (folder / "stderr.txt").string() + "'");
  }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

TEST_F(DiskUploadTest, UefiMachinesExtentsAndDescriptionsReachTheAppliance) {
  const fs::path journal = root_.path() / "journal.jsonl";
  testbed::WriteAll(root_.path() / "appliance.script", std::string("uuid ") + kGuid + "\nregistered " + kGuid +
                                                           "\njournal " + journal.string() + "\n");
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const fs::path agent = AgentFolder("agent", appliance.Start(), std::string("GUID=") + kGuid + "\r\n");
  const testbed::CommandResult r = Run(agent);
  ASSERT_EQ(r.exitCode, 0) << testbed::ReadAll(agent / "stderr.txt") << testbed::ReadAll(agent / "rezeze.log");
  EXPECT_EQ(r.out, "Disk metadata sent: 1 disk(s)\nDisk regions sent without errors\n");
  EXPECT_EQ(appliance.Stop(), 0);

  const fs::path expected = root_.path() / "expected.json";
  ASSERT_TRUE(disk_upload_test::WriteExpectation(kGuid, root_.path() / "storage" / "disk0.img", expected)) << log_.Text();
  const fs::path flat = root_.path() / "flat.img";
  testbed::FlattenDisk(root_.path(), 0, flat);
  const fs::path volumes = root_.path() / "appliance" / "state" / "volumes";
  const std::string check = "python3 '" + std::string(CHECK_SCRIPT) + "' '" + expected.string() + "' '" +
                            flat.string() + "' '" + volumes.string() + "' '" + journal.string() + "' 2>&1";
  testbed::CommandResult checked = testbed::RunCommand(check);
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_NE(checked.out.find("extents in 2 files and 1 disk descriptions as expected"), std::string::npos)
      << checked.out;

  // The check is no formality: one byte changed in the image file is found.
  const fs::path image = volumes / (std::string(kGuid) + "_PhysicalDrive0");
  {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(3 * 65536 + 7);  // inside the 1 MiB head
    file.put('\x5a');
  }
  checked = testbed::RunCommand(check);
  EXPECT_EQ(checked.exitCode, 1) << checked.out;
  EXPECT_NE(checked.out.find("differs at byte"), std::string::npos) << checked.out;
}

// Each refusal comes before any disk is read, with its cause on the one error line.
TEST_F(DiskUploadTest, UnregisteredMachinesAndAppliancesWithoutDiskLayoutsAreRefused) {
  testbed::WriteAll(root_.path() / "appliance.script", std::string("registered ") + kGuid + "\nno-features\n");
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const testbed::StandInProcess::Ports& ports = appliance.Start();
  const struct {
    const char* name;
    std::string cfg;
    const char* cause;
  } rows[] = {
      {"no GUID", "", "this machine has no GUID in "},
      {"not registered", "GUID=0a1b2c3d-0000-0000-0000-000000000000\r\n", ") is not registered: run voduzo-register first"},
      {"no disk layouts", std::string("GUID=") + kGuid + "\r\n", "the appliance does not take disk layouts"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path agent = AgentFolder("agent" + std::to_string(++n), ports, row.cfg);
    const testbed::CommandResult r = Run(agent);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    const std::string err = testbed::ReadAll(agent / "stderr.txt");
    EXPECT_EQ(err.rfind("disk-upload: ", 0), 0u) << err;
    EXPECT_NE(err.find(row.cause), std::string::npos) << err;
  }
  EXPECT_EQ(appliance.Stop(), 0);
}

// An appliance that refuses the descriptions gets no region: the step logs the refusal and keeps no
// disk manager.
TEST_F(DiskUploadTest, RefusedDescriptionsSendNoRegion) {
  testbed::WriteAll(root_.path() / "appliance.script", std::string("registered ") + kGuid +
                                                           "\non sendDiskMetadata invalid 7 no layouts today\n");
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const fs::path agent = AgentFolder("agent", appliance.Start(), std::string("GUID=") + kGuid + "\r\n");
  const testbed::CommandResult r = Run(agent);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(testbed::ReadAll(agent / "stderr.txt").find("the disk metadata was not sent"), std::string::npos);
  EXPECT_NE(testbed::ReadAll(agent / "rezeze.log").find("SendDiskMetadata TException: "), std::string::npos);
  EXPECT_EQ(appliance.Stop(), 0);
  EXPECT_FALSE(fs::exists(root_.path() / "appliance" / "state" / "volumes" / (std::string(kGuid) + "_PhysicalDrive0")));
}

}  // namespace
