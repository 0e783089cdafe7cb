#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/processes/run_command.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include <picojson.h>

#include "winsim/json/json_parse.h"
#include "winsim/process/process.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"

namespace {

// Returns standard output only and drops the exit status, so callers must check the effect of a
// command themselves. Add 2>&1 to the command where its error text is wanted.
std::string Shell(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

std::string B3sum(const std::filesystem::path& file) { return Shell("b3sum --no-names '" + file.string() + "'"); }

// Splits at CRLF. A final CRLF adds no empty line, and a last line without one is kept:
// "a\r\nb\r\n" and "a\r\nb" both give "a" and "b". In the second case the position ends at 6, past
// the size of 4, which is why the loop tests with less-than.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The ready machine "uefi" (C: and D: on one GPT disk) with the tool in its agent folder, which is
// the working directory.
class DrevikStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("uefi", root_.path());
    agent_ = root_.path() / "agent";
    testbed::InstallSnapshotTool(agent_);
    // Saved before the first assertion that can stop the setup, because TearDown runs even then
    // and restores this folder.
    previous_ = winsim::GetCurrentDirectory(4096);
    ASSERT_EQ(winsim::SetCurrentDirectory(agent_.wstring()), 0u);
    winsim::storage::MachineRead read = winsim::storage::ReadMachine();
    ASSERT_TRUE(read.machine) << read.error;
    machine_ = read.machine;
  }
  // Both the working directory and the environment belong to the whole process, so they would
  // otherwise carry over into the next test.
  void TearDown() override {
    winsim::SetCurrentDirectory(previous_);
    ::unsetenv("DREVIK_STANDIN_FAULTS");
  }
  // The mount must match exactly, trailing backslash included. The reference points into data
  // reached through machine_, so it must not outlive the fixture.
  const winsim::storage::VolumeEntry& Volume(const wchar_t* mount) {
    for (const auto& v : machine_->volumes)
      for (const auto& m : v.entry->mounts)
        if (m == mount) return *v.entry;
    throw std::runtime_error("no volume");
  }
  std::wstring Tool() const { return (agent_ / "drevik-2008-r2-x64.exe").wstring(); }
  // Failure codes have the top bit set and would be negative as a signed int: 0x80042308 is
  // -2147212536. The cast lets tests compare with unsigned hex literals.
  std::uint32_t Run(const std::wstring& arguments) {
    return static_cast<std::uint32_t>(runner_.RunTool(Tool(), arguments));
  }

  testbed::TempMachineRoot root_;
  std::filesystem::path agent_;
  std::wstring previous_;
  std::shared_ptr<const winsim::storage::Machine> machine_;
  testbed::LogCapture log_;
  RunCommand runner_;
};

TEST_F(DrevikStandinTest, CreateListAndDeleteASetOfTwoVolumes) {
  const auto& c = Volume(L"C:\\");
  const auto& d = Volume(L"D:\\");
  const std::string cName = winsim::WideToUtf8(c.VolumeName()), dName = winsim::WideToUtf8(d.VolumeName());
  const std::string cHash = B3sum(c.image), dHash = B3sum(d.image);
  ASSERT_EQ(Run(L"-snaplevel=1 -p -script=snapshotDetails.txt " + c.VolumeName() + L" " + d.VolumeName()), 0u)
      << runner_.output;

  const std::vector<winsim::storage::ShadowCopy> copies = winsim::storage::ListShadowCopies();
  ASSERT_EQ(copies.size(), 2u);
  const std::vector<std::string> details = Lines(testbed::ReadAll(agent_ / "snapshotDetails.txt"));
  // One echo line, the set id, an id and a device for each of the two volumes, and the level: 1 +
  // 1 + 2 * 2 + 1 = 7.
  ASSERT_EQ(details.size(), 7u);
  EXPECT_EQ(details[0], "@echo.");
  ASSERT_EQ(details[1].substr(0, 18), "SET SHADOW_SET_ID=");
  const std::string set = details[1].substr(18);
  // A GUID of 36 characters plus its two braces. The braces stay in the string, as the listing and
  // the delete switch below use it in that form.
  EXPECT_EQ(set.size(), 38u);
  EXPECT_EQ(details[2].substr(0, 16), "SET SHADOW_ID_1=");
  EXPECT_EQ(details[3], "SET SHADOW_DEVICE_1=\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(copies[0].number));
  EXPECT_EQ(details[4].substr(0, 16), "SET SHADOW_ID_2=");
  EXPECT_EQ(details[5], "SET SHADOW_DEVICE_2=\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(copies[1].number));
  EXPECT_EQ(details[6], "SET SNAPSHOT_LEVEL=1");

  // The machine shows them as read-only devices.
  const std::string dump = Shell(std::string(WINSIM_DUMP_PATH) + " 2>&1");
  // Matched as one run of text, so the device name must be followed directly by D:'s volume name,
  // which ties the second copy to the second volume.
  const std::string shown = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(copies[1].number) +
                            "\n  volume: " + dName + "\n  length: ";
  EXPECT_NE(dump.find(shown), std::string::npos) << dump;
  EXPECT_NE(dump.find("  writable: no (19)"), std::string::npos) << dump;

  // The copies hold the volumes as they were, whatever is written to the live volumes afterwards.
  EXPECT_EQ(B3sum(copies[0].image), cHash);
  EXPECT_EQ(B3sum(copies[1].image), dHash);
  testbed::WriteAll(root_.path() / "new.txt", std::string(100000, 'x'));
  Shell("ntfscp -f -q '" + c.image.string() + "' '" + (root_.path() / "new.txt").string() + "' new.txt 2>&1");
  // Proves that the write reached the live image. Without it the next check would also pass if the
  // copy command had failed.
  ASSERT_NE(B3sum(c.image), cHash);
  EXPECT_EQ(B3sum(copies[0].image), cHash);

  ASSERT_EQ(Run(L"-q"), 0u);
  const std::string listing = runner_.output;
  const std::vector<std::string> expected = {
      "   - Shadow copy Set: " + set, "   - Original count of shadow copies = 2",
      "   - Original Volume name: " + cName + " [C:\\]", "   - Original Volume name: " + dName + " [D:\\]",
      "   - Provider id: {b5946137-7b9f-4925-af80-51abd60b20d5}",
      "   - Attributes:  Persistent No_Auto_Release Differential"};
  // Each line is searched for on its own with its CRLF, so the text must end there but the order
  // of the lines is not checked.
  for (const std::string& line : expected)
    EXPECT_NE(listing.find(line + "\r\n"), std::string::npos) << line << "\n" << listing;

  ASSERT_EQ(Run(L"-dx=" + winsim::Utf8ToWide(set)), 0u);
  EXPECT_TRUE(winsim::storage::ListShadowCopies().empty());
  EXPECT_FALSE(std::filesystem::exists(copies[0].image));
  ASSERT_EQ(Run(L"-q"), 0u);
  EXPECT_EQ(runner_.output.find("SNAPSHOT ID"), std::string::npos);
  // The set is already gone, so deleting it again must report an error rather than succeed.
  EXPECT_EQ(Run(L"-dx=" + winsim::Utf8ToWide(set)), 0x80042308u);
}

TEST_F(DrevikStandinTest, FailuresAndAnswers) {
  // Answers of the profile arrive whole through the exit-code file.
  ::setenv("DREVIK_STANDIN_FAULTS",
           R"({"isup": {"D:\\": 2147754764}, "veto_runs": 1, "exit_codes": {"wsmp": 2147500037}})", 1);
  EXPECT_EQ(Run(L"-p " + Volume(L"C:\\").VolumeName()), 0x80042306u);  // the first create is vetoed
  EXPECT_NE(runner_.output.find("VSS_E_PROVIDER_VETO"), std::string::npos);
  EXPECT_EQ(Run(L"-isup D:\\Reports"), 0x8004230Cu);
  EXPECT_EQ(Run(L"-isup C:\\"), 0u);
  EXPECT_EQ(Run(L"-wsmp"), 0x80004005u);

  // No volume: an empty set and success; an unknown volume: not supported, nothing left behind.
  EXPECT_EQ(Run(L"-snaplevel=1 -p -script=empty.txt"), 0u);
  // 26 characters: 8 for "@echo." with its CRLF and 18 for the set id prefix.
  EXPECT_EQ(testbed::ReadAll(agent_ / "empty.txt").substr(0, 26), "@echo.\r\nSET SHADOW_SET_ID=");
  EXPECT_EQ(Run(L"-p " + Volume(L"C:\\").VolumeName() + L" \\\\?\\Volume{00000000-0000-0000-0000-000000000000}"),
            0x8004230Cu);
  // C: was valid in the failed run, so an empty list shows that one bad volume leaves no copy of
  // the good one.
  EXPECT_TRUE(winsim::storage::ListShadowCopies().empty());
  EXPECT_EQ(Run(L"-unlimstor " + Volume(L"D:\\").VolumeName()), 0u);
}

TEST_F(DrevikStandinTest, UnhealthyWritersFailCreationUnlessExcluded) {
  ::setenv("DREVIK_STANDIN_FAULTS", "{}", 1);
  const std::string writers = R"({"vss_writers": [
      {"name": "System Writer", "id": "e8132975-6f93-4464-a53e-1050253ae220", "instance": "11111111-2222-3333-4444-555555555555",
       "files": [{"path": "%windir%\\system32", "filespec": "*.dll", "recursive": true},
                 {"path": "C:\\Boot", "filespec": "bcd"}]},
      {"name": "SqlServerWriter", "id": "A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A", "instance": "66666666-2222-3333-4444-555555555555",
       "state": "VSS_WS_FAILED_AT_FREEZE", "code": 2147754995, "text": "VSS_E_WRITERERROR_RETRYABLE"}]})";
  std::string profile = testbed::ReadAll(winsim::profile::ProfilePath());
  picojson::value root, extra;
  ASSERT_EQ(winsim::json::Parse(profile, root), "");
  ASSERT_EQ(winsim::json::Parse(writers, extra), "");
  // Only this key is replaced, so the rest of the ready machine's profile stays as installed.
  root.get<picojson::object>()["vss_writers"] = extra.get<picojson::object>()["vss_writers"];
  ASSERT_EQ(winsim::profile::Replace(root.serialize()), 0u);

  ASSERT_EQ(Run(L"-wsmp"), 0u);
  // The first writer gives no state or code and is shown as stable with S_OK. The second one's
  // 2147754995 appears as 0x800423F3, and its id keeps its upper case and gains braces.
  EXPECT_EQ(runner_.output,
            "WRITER|1|VSS_WS_STABLE|0x00000000|S_OK|{e8132975-6f93-4464-a53e-1050253ae220}|"
            "{11111111-2222-3333-4444-555555555555}|System Writer\r\n"
            "WRITER|2|VSS_WS_FAILED_AT_FREEZE|0x800423F3|VSS_E_WRITERERROR_RETRYABLE|"
            "{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}|{66666666-2222-3333-4444-555555555555}|SqlServerWriter\r\n");
  const std::wstring c = Volume(L"C:\\").VolumeName();
  EXPECT_EQ(Run(L"-p " + c), 0x800423F3u);
  EXPECT_NE(runner_.output.find("Returned HRESULT = 0x800423f3\r\nError text: VSS_E_WRITERERROR_RETRYABLE"),
            std::string::npos);
  // The id is in lower case here and in upper case in the profile, so the match must ignore case.
  // The failed writer stays in the profile for all three runs, and each switch alone must get past
  // it.
  EXPECT_EQ(Run(L"-p -wx={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a} " + c), 0u);
  EXPECT_EQ(Run(L"-p -iwgf " + c), 0u);
  EXPECT_EQ(Run(L"-p -nw " + c), 0u);
  ASSERT_EQ(Run(L"-q"), 0u);
  EXPECT_NE(runner_.output.find("   - Attributes:  Persistent No_Auto_Release Differential No_Writers\r\n"), std::string::npos);

  // Writer metadata in both forms.
  ASSERT_EQ(Run(L" -tf -wm2"), 0u);
  // The text form is UTF-16 little-endian, so the expected text is converted to bytes before
  // comparing.
  EXPECT_EQ(testbed::ReadAll(agent_ / "writer001.txt"),
            winsim::WideToUtf16LeBytes(
                L"* WRITER \"System Writer\"\r\n    - WriterId   = {e8132975-6f93-4464-a53e-1050253ae220}\r\n"
                L"    - InstanceId = {11111111-2222-3333-4444-555555555555}\r\n"
                L"       - File List: Path = %windir%\\system32, Filespec = *.dll, Recursive\r\n"
                L"       - File List: Path = C:\\Boot, Filespec = bcd\r\n"));
  EXPECT_TRUE(std::filesystem::exists(agent_ / "writer002.txt"));
  ASSERT_EQ(Run(L" -tf -iwgf -wm3"), 0u);
  // Unlike the text form, the XML gives the id without braces, and in lower case although the
  // profile has it in upper case.
  EXPECT_NE(testbed::ReadAll(agent_ / "writer002.xml")
                .find("<IDENTIFICATION writerId=\"a65faa63-5ea8-4ebc-9dbd-a0c4db26912a\" friendlyName=\"SqlServerWriter\"/>"),
            std::string::npos);
  EXPECT_NE(testbed::ReadAll(agent_ / "writer001.xml")
                .find("<FILE_LIST path=\"%windir%\\system32\" filespec=\"*.dll\" recursive=\"yes\"/>"),
            std::string::npos);

  const auto calls = testbed::SnapshotToolCalls();
  ASSERT_GE(calls.size(), 2u);
  // The first run of this test was the writer status call. The log holds the bare link name,
  // though the tool was started by its full path.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"drevik-2008-r2-x64.exe", "-wsmp"}));
}

TEST_F(DrevikStandinTest, AHangingRunIsEndedAtItsLimitAndAMissingToolGivesOne) {
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"hang_seconds": 600})", 1);
  EXPECT_EQ(runner_.RunToFile(Tool(), L"-wsmp", agent_.wstring() + L"/", L"writerstatus.txt", kRunAllPipes, 1), 1);
  EXPECT_EQ(runner_.RunTool((agent_ / "drevik-none.exe").wstring(), L"-q"), 1);
}

}  // namespace
