// send-image as a child process against the appliance stand-in as another, dropping every data
// connection at its 101st call: the sender reconnects and the stand-in's stored volume equals the
// mkntfs-built source image byte for byte (cmp).
#include <gtest/gtest.h>

#include <filesystem>

#include "testbed/appliance/standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

TEST(SendImageTest, WholeVolumeReachesTheStandInThroughDroppedConnections) {
  testbed::TempMachineRoot root;
  testbed::InstallReadyMachine("bios1", root.path());
  const testbed::TempDir appliance("send-image-appliance");
  const testbed::TempDir agent("send-image-agent");
  testbed::WriteAll(appliance.path() / "appliance.script", "drop-after 100\n");
  testbed::StandInProcess child(APPLIANCE_STANDIN, appliance.path(), appliance.path() / "appliance.script");
  const testbed::StandInProcess::Ports& ports = child.Start();
  std::filesystem::create_directories(agent.path() / "certs");
  std::filesystem::copy_file(ports.ca, agent.path() / "certs" / "appliance.pem");
  testbed::WriteAll(agent.path() / "rezeze.cfg", "NUM_CONNECTIONS=8\nNUM_WORKERS=4\n");

  const testbed::CommandResult sent =
      testbed::RunProgram({SEND_IMAGE, "--device", "\\\\.\\C:", "--volume-id", "sys_c", "--port",
                           std::to_string(ports.agent), "--agent-folder", agent.path().string()});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent 992 blocks\n");
  const std::string log = testbed::ReadAll(agent.path() / "rezeze.log");
  EXPECT_NE(log.find("ReconnectTransport() sendData error: "), std::string::npos);
  EXPECT_NE(log.find("ReconnectTransport(): successfully connected to cloudserver (localhost)"), std::string::npos);
  EXPECT_EQ(child.Stop(), 0);

  const testbed::CommandResult compared = testbed::RunProgram(
      {"cmp", (appliance.path() / "state" / "volumes" / "sys_c").string(), (root.path() / "storage" / "vol1.img").string()});
  EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
}

TEST(SendImageTest, BadCommandLines) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {SEND_IMAGE}, {SEND_IMAGE, "--device"}, {SEND_IMAGE, "--bogus", "1"},
           {SEND_IMAGE, "--device", "d", "--volume-id", "v", "--port", "0", "--agent-folder", "."}}) {
    EXPECT_EQ(testbed::RunProgram(args).exitCode, 2) << args.size();
  }
}

}  // namespace
