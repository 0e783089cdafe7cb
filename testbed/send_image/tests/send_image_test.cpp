// send-image as a child process against the appliance stand-in as another, dropping every data
// connection at its 4th call: the sender reconnects, and the stand-in's copy of the mkntfs-built
// volume equals the source on every block that holds a used cluster ($Bitmap as ntfscat reads it)
// and on the last block, with zeros where bad clusters cannot be read, and holds nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/appliance/standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/json/json_parse.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 65536;

// The volume's device cannot read [offset, offset + length).
void AddBadRange(const fs::path& root, std::uint64_t offset, std::uint64_t length) {
  const fs::path file = root / "machine_profile.json";
  picojson::value profile, faults;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(file), profile), "");
  ASSERT_EQ(winsim::json::Parse(R"({"bad_ranges": [{"offset": )" + std::to_string(offset) + R"(, "length": )" +
                                    std::to_string(length) + R"(, "error": 23}]})",
                                faults),
            "");
  profile.get("storage").get("volumes").get<picojson::array>()[0].get<picojson::object>()["faults"] = faults;
  testbed::WriteAll(file, profile.serialize());
}

TEST(SendImageTest, UsedBlocksReachTheStandInThroughDroppedConnections) {
  testbed::TempMachineRoot root;
  testbed::InstallReadyMachine("bios1", root.path());
  const fs::path image = root.path() / "storage" / "vol1.img";
  // Three clusters of a used run are listed in $BadClus and cannot be read.
  constexpr std::uint64_t kBadCluster = 8200, kBadCount = 3;
  testbed::GiveBadClusters(image, kBadCluster, kBadCount);
  std::string source = testbed::ReadAll(image);
  // The cluster size from the boot sector, the used clusters from $Bitmap: neither from our reader.
  const std::uint64_t cluster = (static_cast<unsigned char>(source[11]) | static_cast<unsigned char>(source[12]) << 8) *
                                static_cast<unsigned char>(source[13]);
  ASSERT_EQ(cluster, 4096u);
  AddBadRange(root.path(), kBadCluster * cluster, kBadCount * cluster);
  source.replace(kBadCluster * cluster, kBadCount * cluster, std::string(kBadCount * cluster, '\0'));
  const std::optional<std::string> bitmap = testbed::disk_tools::NtfsCat(image, "$Bitmap");
  ASSERT_TRUE(bitmap);
  std::set<std::uint64_t> used;
  for (std::uint64_t c = 0; c < bitmap->size() * 8 && c * cluster < source.size(); ++c)
    if ((static_cast<unsigned char>((*bitmap)[c / 8]) >> (c % 8)) & 1) used.insert(c * cluster / kBlock);
  ASSERT_TRUE(used.count(kBadCluster * cluster / kBlock));
  const std::uint64_t blocks = (source.size() + kBlock - 1) / kBlock;
  used.insert(blocks - 1);
  ASSERT_LT(used.size(), blocks / 4);

  const testbed::TempDir appliance("send-image-appliance");
  const testbed::TempDir agent("send-image-agent");
  testbed::WriteAll(appliance.path() / "appliance.script", "drop-after 3\n");
  testbed::StandInProcess child(APPLIANCE_STANDIN, appliance.path(), appliance.path() / "appliance.script");
  const testbed::StandInProcess::Ports& ports = child.Start();
  fs::create_directories(agent.path() / "certs");
  fs::copy_file(ports.ca, agent.path() / "certs" / "appliance.pem");
  testbed::WriteAll(agent.path() / "rezeze.cfg", "NUM_CONNECTIONS=8\nNUM_WORKERS=4\n");

  const testbed::CommandResult sent =
      testbed::RunProgram({SEND_IMAGE, "--device", "\\\\.\\C:", "--volume-id", "sys_c", "--port",
                           std::to_string(ports.agent), "--agent-folder", agent.path().string()});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent " + std::to_string(used.size()) + " blocks\n");
  const std::string log = testbed::ReadAll(agent.path() / "rezeze.log");
  EXPECT_NE(log.find("ReconnectTransport() sendData error: "), std::string::npos);
  EXPECT_NE(log.find("ReconnectTransport(): successfully connected to cloudserver (localhost)"), std::string::npos);
  EXPECT_NE(log.find("sys_c: there are 3 bad clusters."), std::string::npos);
  EXPECT_NE(log.find("Backup allowed to continue."), std::string::npos);
  EXPECT_EQ(child.Stop(), 0);

  // Truncated to the data end, which for NTFS is the whole volume; unused blocks stay holes.
  const std::string stored = testbed::ReadAll(appliance.path() / "state" / "volumes" / "sys_c");
  ASSERT_EQ(stored.size(), source.size());
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::string want = used.count(b) ? source.substr(b * kBlock, kBlock)
                                           : std::string(std::min(kBlock, source.size() - b * kBlock), '\0');
    ASSERT_TRUE(stored.compare(b * kBlock, kBlock, want) == 0) << "block " << b << (used.count(b) ? " used" : " unused");
  }
}

// Nothing listens on the data port: the connections are given up after send-image's own budget, not
// after the agent's 64 attempts 10 s apart, with one line naming the port.
TEST(SendImageTest, ARefusedDataPortIsGivenUp) {
  testbed::TempMachineRoot root;
  const testbed::TempDir appliance("send-image-appliance");
  const testbed::TempDir agent("send-image-agent");
  testbed::StandInProcess child(APPLIANCE_STANDIN, appliance.path());
  fs::create_directories(agent.path() / "certs");
  fs::copy_file(child.Start().ca, agent.path() / "certs" / "appliance.pem");
  const conn_test::RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());

  const testbed::CommandResult sent = testbed::RunProgram({SEND_IMAGE, "--device", "\\\\.\\C:", "--volume-id", "sys_c",
                                                           "--port", port, "--agent-folder", agent.path().string()});
  EXPECT_EQ(sent.exitCode, 1);
  EXPECT_EQ(sent.err.rfind("send-image: the data connections to localhost:" + port +
                               " could not be opened within 30 s (details in ",
                           0),
            0u)
      << sent.err;
  EXPECT_EQ(std::count(sent.err.begin(), sent.err.end(), '\n'), 1) << sent.err;
  EXPECT_NE(testbed::ReadAll(agent.path() / "rezeze.log").find("Cannot reach the data server (localhost"),
            std::string::npos);
  EXPECT_EQ(child.Stop(), 0);
}

TEST(SendImageTest, BadCommandLines) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {SEND_IMAGE}, {SEND_IMAGE, "--device"}, {SEND_IMAGE, "--bogus", "1"},
           {SEND_IMAGE, "--device", "d", "--volume-id", "v", "--port", "0", "--agent-folder", "."}}) {
    EXPECT_EQ(testbed::RunProgram(args).exitCode, 2) << args.size();
  }
}

}  // namespace
