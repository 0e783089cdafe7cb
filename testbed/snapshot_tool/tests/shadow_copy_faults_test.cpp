// The shadow-copy switches of the machine profile as the agent meets them: copies made by the snapshot
// tool stand-in, probed from a child process; each switch fails its own call on the copies of its
// volume and nothing else; a released copy's image kept aside when asked.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/processes/run_command.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/process/process.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBad = 1024 * 1024;  // a bad range of 64 KiB at 1 MiB
constexpr std::uint64_t kBadLength = 64 * 1024;
const char kNotReady[] = "The device is not ready.";
const char kDataError[] = "Data error (cyclic redundancy check).";

// The probe's lines, by their first words ("open", "read 1048576 4096", "message 23").
std::map<std::string, std::string> Probe(const std::string& device) {
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> reads = {
      {0, 4096}, {kBad - 4096, 4096}, {kBad, 4096}, {kBad - 4096, 8192}, {kBad + kBadLength - 512, 512},
      {kBad + kBadLength, 4096}};
  std::vector<std::string> argv = {SHADOW_COPY_PROBE_PATH, device};
  for (const auto& [offset, length] : reads) {
    argv.push_back(std::to_string(offset));
    argv.push_back(std::to_string(length));
  }
  testbed::CommandResult r = testbed::RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> answers;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    // "message <code> <text>" splits after the code, every other line before its last word.
    const std::size_t split = line.rfind("message ", 0) == 0 ? line.find(' ', 8) : line.rfind(' ');
    if (split != std::string::npos) answers[line.substr(0, split)] = line.substr(split + 1);
  }
  return answers;
}

// What a copy answers with no switch: every call succeeds.
std::map<std::string, std::string> Sound() {
  return {{"open", "0"}, {"length", "0"}, {"ntfs_data", "0"}, {"volume_bitmap", "0"},
          {"read 0 4096", "0"}, {"read 1044480 4096", "0"}, {"read 1048576 4096", "0"}, {"read 1044480 8192", "0"},
          {"read 1113600 512", "0"}, {"read 1114112 4096", "0"}};
}

std::string Device(const winsim::storage::ShadowCopy& copy) {
  return "\\\\?\\GLOBALROOT" + winsim::WideToUtf8(copy.DevicePath());
}

// The ready machine "uefi" (C: and D:) with the snapshot tool in its agent folder.
class ShadowCopyFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("uefi", root_.path());
    agent_ = root_.path() / "agent";
    testbed::InstallSnapshotTool(agent_);
    previous_ = winsim::GetCurrentDirectory(4096);
    ASSERT_EQ(winsim::SetCurrentDirectory(agent_.wstring()), 0u);
    winsim::storage::MachineRead read = winsim::storage::ReadMachine();
    ASSERT_TRUE(read.machine) << read.error;
    for (const auto& v : read.machine->volumes)
      for (const auto& m : v.entry->mounts) volumes_[winsim::WideToUtf8(m)] = *v.entry;
  }
  void TearDown() override { winsim::SetCurrentDirectory(previous_); }

  // A snapshot set of C: and D: made by the stand-in; returns its set id and the copies (C:, D:).
  std::string Snapshot(std::vector<winsim::storage::ShadowCopy>* copies) {
    RunCommand runner;
    const std::wstring tool = (agent_ / "drevik-2008-r2-x64.exe").wstring();
    EXPECT_EQ(runner.RunTool(tool, L"-snaplevel=1 -p -script=snapshotDetails.txt " + volumes_.at("C:\\").VolumeName() +
                                       L" " + volumes_.at("D:\\").VolumeName()),
              0)
        << runner.output;
    *copies = winsim::storage::ListShadowCopies();
    const std::string details = testbed::ReadAll(agent_ / "snapshotDetails.txt");
    const std::size_t at = details.find("SET SHADOW_SET_ID=") + 18;
    return details.substr(at, 38);
  }

  int Release(const std::string& set) {
    RunCommand runner;
    return runner.RunTool((agent_ / "drevik-2008-r2-x64.exe").wstring(), L"-dx=" + winsim::Utf8ToWide(set));
  }

  testbed::TempMachineRoot root_;
  fs::path agent_;
  std::wstring previous_;
  std::map<std::string, winsim::storage::VolumeEntry> volumes_;
  testbed::LogCapture log_;  // the runner's log lines
};

struct SwitchCase {
  const char* what;
  std::string faults;                             // keyed by C: (its drive or its GUID, spelled $C)
  std::map<std::string, std::string> changed;     // the answers of C:'s copy that differ from Sound()
};

TEST_F(ShadowCopyFaultsTest, EachSwitchFailsItsOwnCallOnTheCopiesOfItsVolume) {
  const std::string bad = R"({"offset": 1048576, "length": 65536, "error": )";
  const SwitchCase cases[] = {
      {"no switch", "{}", {}},
      {"open", R"({"C:": {"open": 21}})", {{"open", "21"}, {"message 21", kNotReady}}},
      {"open, keyed by GUID", R"({"$C": {"open": 5}})", {{"open", "5"}, {"message 5", "Access is denied."}}},
      {"volume bitmap", R"({"c:\\": {"volume_bitmap": 1117}})",
       {{"volume_bitmap", "1117"},
        {"message 1117", "The request could not be performed because of an I/O device error."}}},
      {"bad range 23", R"({"C:": {"bad_ranges": [)" + bad + "23}]}}",
       {{"read 1048576 4096", "23"}, {"read 1044480 8192", "23"}, {"read 1113600 512", "23"},
        {"message 23", kDataError}}},
      {"bad range 21", R"({"C:": {"bad_ranges": [)" + bad + "21}]}}",
       {{"read 1048576 4096", "21"}, {"read 1044480 8192", "21"}, {"read 1113600 512", "21"},
        {"message 21", kNotReady}}},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string faults = c.faults;
    if (std::size_t at = faults.find("$C"); at != std::string::npos)
      faults.replace(at, 2, winsim::WideToUtf8(volumes_.at("C:\\").guid));
    testbed::SetShadowCopyFaults(root_.path(), faults);
    std::vector<winsim::storage::ShadowCopy> copies;
    const std::string set = Snapshot(&copies);
    ASSERT_EQ(copies.size(), 2u);
    std::map<std::string, std::string> expected = Sound();
    if (c.changed.count("open")) expected = {{"open", c.changed.at("open")}};
    for (const auto& [call, answer] : c.changed) expected[call] = answer;
    EXPECT_EQ(Probe(Device(copies[0])), expected) << "C:'s copy";
    EXPECT_EQ(Probe(Device(copies[1])), Sound()) << "D:'s copy";
    const std::wstring live = volumes_.at("C:\\").VolumeName();
    EXPECT_EQ(Probe(winsim::WideToUtf8(live.substr(0, live.size() - 1))), Sound()) << "the live C:";
    EXPECT_EQ(Release(set), 0);
  }
}

TEST_F(ShadowCopyFaultsTest, AReleasedCopyIsKeptAsideOnlyWhenAsked) {
  std::vector<winsim::storage::ShadowCopy> copies;
  const std::string set = Snapshot(&copies);
  ASSERT_EQ(copies.size(), 2u);
  // Switches reach copies made before they were set.
  testbed::SetShadowCopyFaults(root_.path(), R"({"C:": {"keep_released": true}})");
  const std::string c = testbed::ReadAll(copies[0].image);
  // The live volume changes after the snapshot; the kept image is the snapshot's.
  testbed::WriteAll(root_.path() / "changes.json", R"([{"volume": "C:", "steps": [{"write": "after.txt", "text": "later"}]}])");
  testbed::EditMachine(root_.path(), root_.path() / "changes.json");
  ASSERT_NE(testbed::ReadAll(volumes_.at("C:\\").image), c);

  ASSERT_EQ(Release(set), 0);
  EXPECT_TRUE(winsim::storage::ListShadowCopies().empty());
  EXPECT_FALSE(fs::exists(copies[0].image));
  EXPECT_FALSE(fs::exists(copies[1].image));
  const fs::path kept = winsim::storage::ReleasedShadowCopyImage(copies[0].number);
  EXPECT_TRUE(kept.string().rfind(root_.path().string(), 0) == 0) << kept << " lies under the machine root";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_TRUE(testbed::ReadAll(kept) == c) << "the kept image is the copy as it was made";
  EXPECT_FALSE(fs::exists(winsim::storage::ReleasedShadowCopyImage(copies[1].number))) << "D: has no switch";
  // A kept copy is no device any more.
  EXPECT_EQ(Probe(Device(copies[0])).at("open"), "2");
}

}  // namespace
