// transfer-run as an operator runs it on a registered UEFI machine against the appliance stand-in (a
// child process): a full backup, then an incremental one after a file of C: was rewritten; and a full
// backup stopped by SIGINT, which says so, and its resume. The appliance's image of C: then holds the
// volume's bytes on every used block, and the NTFS reader of another library opens it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "testbed/appliance/standin_process.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/process/background_process.h"
#include "testbed/process/run_command.h"
#include "winsim/machine/system_facts.h"

namespace {

namespace fs = std::filesystem;

constexpr char kGuid[] = "7e57a11a-5e1f-4000-8000-000000000042";
// C: of the "uefi" machine: its image on the appliance, where it starts at offset 0 (only an MBR boot
// volume's image starts at its disk offset, to hold the disk's first sector too).
constexpr char kBase[] = "7e57a11a-5e1f-4000-8000-000000000042_5e1f0d15_c0de_4a11_9001_000000000003";
constexpr std::uint64_t kStart = 0;
constexpr std::uint64_t kBlock = 65536;

class TransferRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("uefi", root_.path());
    ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
  }
  fs::path AgentFolder(const testbed::StandInProcess::Ports& ports) {
    const fs::path folder = root_.path() / "agent";
    fs::create_directories(folder / "certs" / "self-signed");
    fs::copy_file(TRANSFER_RUN, folder / "transfer-run");
    fs::permissions(folder / "transfer-run", fs::perms::owner_all);
    fs::copy_file(ports.ca, folder / "certs" / "self-signed" / "appliance.pem");
    testbed::WriteAll(folder / "rezeze.cfg", "SERVER=127.0.0.1\r\nPORT=" + std::to_string(ports.manager) +
                                                 "\r\nGUID=" + kGuid + "\r\n");
    return folder;
  }
  static testbed::CommandResult Run(const fs::path& folder, const std::string& args) {
    return testbed::RunCommand("timeout 500 '" + (folder / "transfer-run").string() + "' " + args + " 2>'" +
                               (folder / "stderr.txt").string() + "'");
  }
  // "<uuid>: N blocks sent, M skipped, state S" of C:.
  static std::smatch VolumeLine(const std::string& out) {
    static const std::regex line(
        R"(Volume\{5e1f0d15-c0de-4a11-9001-000000000003\}: (\d+) blocks sent, (\d+) skipped, state (\d+))");
    std::smatch m;
    std::regex_search(out, m, line);
    return m;
  }
  // C:'s used blocks, from its own $Bitmap as ntfs-3g reads it, and its last block.
  std::set<std::uint64_t> UsedBlocks(const fs::path& image, std::uint64_t volumeBytes) {
    std::set<std::uint64_t> blocks;
    const std::optional<std::string> bitmap = testbed::disk_tools::NtfsCat(image, "$Bitmap");
    EXPECT_TRUE(bitmap.has_value());
    if (bitmap) {
      for (std::uint64_t c = 0; c < bitmap->size() * 8; ++c)
        if ((*bitmap)[c / 8] >> (c % 8) & 1) blocks.insert(c * 4096 / kBlock);
    }
    blocks.insert((volumeBytes - 1) / kBlock);
    return blocks;
  }
  void ExpectImageHolds(const fs::path& volumeImage) {
    const std::string source = testbed::ReadAll(volumeImage);
    std::uint64_t sectors = 0;
    for (int i = 7; i >= 0; --i) sectors = sectors << 8 | static_cast<unsigned char>(source[0x28 + i]);
    const std::uint64_t volumeBytes = sectors * 512;
    const fs::path stored = root_.path() / "appliance" / "state" / "volumes" / kBase;
    const std::string image = testbed::ReadAll(stored);
    ASSERT_GE(image.size(), kStart + volumeBytes);
    for (std::uint64_t b : UsedBlocks(volumeImage, volumeBytes)) {
      const std::uint64_t length = std::min(kBlock, volumeBytes - b * kBlock);
      EXPECT_TRUE(image.compare(kStart + b * kBlock, length, source, b * kBlock, length) == 0) << "block " << b;
    }
    const testbed::CommandResult info =
        testbed::RunProgram({"fsntfsinfo", "-o", std::to_string(kStart), "-H", stored.string()});
    EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("win.ini"), std::string::npos) << info.out;
  }

  testbed::TempMachineRoot root_;
};

TEST_F(TransferRunTest, FullThenIncrementalBackUpTheMachinesVolumes) {
  testbed::WriteAll(root_.path() / "appliance.script",
                    std::string("uuid ") + kGuid + "\nregistered " + kGuid + "\n");
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const fs::path agent = AgentFolder(appliance.Start());
  const fs::path volumeImage = root_.path() / "storage" / "vol2.img";

  const testbed::CommandResult full = Run(agent, "--full");
  ASSERT_EQ(full.exitCode, 0) << full.out << testbed::ReadAll(agent / "stderr.txt");
  EXPECT_NE(full.out.find("Progress: 100%"), std::string::npos) << full.out;
  const std::smatch first = VolumeLine(full.out);
  ASSERT_FALSE(first.empty()) << full.out;
  EXPECT_EQ(first[3], "3");
  const long sentFull = std::stol(first[1]);
  EXPECT_GT(sentFull, 10);
  ASSERT_NO_FATAL_FAILURE(ExpectImageHolds(volumeImage));
  // C: is the boot volume: the full backup sent the GPT disk's head and tail with it.
  const fs::path volumes = root_.path() / "appliance" / "state" / "volumes";
  // (The stand-in keeps each id as a file name with its dots escaped.)
  EXPECT_EQ(fs::file_size(volumes / (std::string(kBase) + "_GPTEFIDump%2Erbi")), 100ull << 20);
  EXPECT_EQ(fs::file_size(volumes / (std::string(kBase) + "_GPTBKPDump%2Erbi")), 1ull << 20);
  EXPECT_TRUE(fs::exists(volumes / (std::string(kBase) + "%2Ermt")));

  // One file of C: rewritten, its record given a newer LSN than any before.
  const fs::path content = root_.path() / "content.bin";
  testbed::WriteAll(content, std::string(200 * 1024, 'q'));
  const testbed::CommandResult copy =
      testbed::RunProgram({"ntfscp", "-f", "-q", volumeImage.string(), content.string(), "Windows/win.ini"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  std::uint64_t record = 0;
  for (const testbed::ManifestEntry& e : testbed::NtfsManifest(volumeImage))
    if (e.path == "/Windows/win.ini") record = e.record;
  ASSERT_NE(record, 0u);
  testbed::PatchRecordLsn(volumeImage, record, 900000);

  const testbed::CommandResult incremental = Run(agent, "");
  ASSERT_EQ(incremental.exitCode, 0) << incremental.out << testbed::ReadAll(agent / "stderr.txt");
  const std::smatch second = VolumeLine(incremental.out);
  ASSERT_FALSE(second.empty()) << incremental.out;
  EXPECT_EQ(second[3], "3");
  const long sentIncremental = std::stol(second[1]);
  EXPECT_GE(sentIncremental, 4) << incremental.out;  // the file's 200 KiB
  EXPECT_LT(sentIncremental, sentFull / 2) << incremental.out;
  ASSERT_NO_FATAL_FAILURE(ExpectImageHolds(volumeImage));
  EXPECT_EQ(appliance.Stop(), 0);
}

// SIGINT while C:'s blocks are on their way (the stand-in holds the first puts for 2 s each): the run
// says the volumes were stopped, with the blocks the resume still sends, shows no progress after the
// stop and exits 1; --resume then completes the backup.
TEST_F(TransferRunTest, ASignalStopsTheBackupAndTheResumeCompletesIt) {
  const fs::path journal = root_.path() / "journal.jsonl";
  std::string script = std::string("uuid ") + kGuid + "\nregistered " + kGuid + "\njournal " + journal.string() + "\n";
  for (int i = 0; i < 12; ++i) script += "on put delay 2000 default\non putCompressed delay 2000 default\n";
  testbed::WriteAll(root_.path() / "appliance.script", script);
  testbed::StandInProcess appliance(APPLIANCE_STANDIN, root_.path() / "appliance", root_.path() / "appliance.script");
  const fs::path agent = AgentFolder(appliance.Start());
  testbed::WriteAll(agent / "rezeze.cfg", testbed::ReadAll(agent / "rezeze.cfg") + "NUM_CONNECTIONS=2\r\n");
  // The first block is on its way once the stand-in has seen a put.
  auto blockSent = [&] {
    return fs::exists(journal) && testbed::ReadAll(journal).find(R"("method":"put)") != std::string::npos;
  };

  testbed::BackgroundProcess run({(agent / "transfer-run").string(), "--full"}, {.output = agent / "out.txt"});
  for (int i = 0; i < 6000 && !blockSent() && !run.WaitFor(std::chrono::milliseconds(50)); ++i) {
  }
  ASSERT_TRUE(blockSent()) << testbed::ReadAll(agent / "out.txt");
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  std::optional<int> code = run.WaitFor(std::chrono::minutes(5));
  if (!code) code = run.Stop();
  const std::string out = testbed::ReadAll(agent / "out.txt");
  EXPECT_EQ(*code, 1) << out;
  const std::size_t stopping = out.find("Stopping: waiting for the volumes to end\n");
  ASSERT_NE(stopping, std::string::npos) << out;
  EXPECT_EQ(out.find("Progress: ", stopping), std::string::npos) << out;
  std::smatch stopped;
  static const std::regex line(
      R"(Volume\{5e1f0d15-c0de-4a11-9001-000000000003\}: (\d+) blocks sent, (\d+) left, stopped\n)");
  ASSERT_TRUE(std::regex_search(out, stopped, line)) << out;
  EXPECT_GT(std::stol(stopped[2]), 0) << out;
  EXPECT_NE(out.find("transfer-run: the backup was stopped; run transfer-run --resume to go on"), std::string::npos)
      << out;

  const testbed::CommandResult resumed = Run(agent, "--resume");
  ASSERT_EQ(resumed.exitCode, 0) << resumed.out << testbed::ReadAll(agent / "stderr.txt");
  const std::smatch done = VolumeLine(resumed.out);
  ASSERT_FALSE(done.empty()) << resumed.out;
  EXPECT_EQ(done[3], "3");
  ASSERT_NO_FATAL_FAILURE(ExpectImageHolds(root_.path() / "storage" / "vol2.img"));
  EXPECT_EQ(appliance.Stop(), 0);
}

}  // namespace
