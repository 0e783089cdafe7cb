/*
 * Checks the rules that keep a volume out of a backup: the user's lists, the local cache, shadow
 * copy support, virtual disk hosts and recovery disks. Settings() writes the configuration values
 * first, and the CBackupVolumes it returns then answers for mount paths, volume names or an open
 * volume. The derived fixtures add a simulated machine and change its profile or its snapshot
 * tool, so a test must set these up before it asks. Many results are also checked through their
 * log lines.
 */
#include <gtest/gtest.h>
#include <picojson.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/platform_info.h"
#include "agent/volume_model/unique_handle.h"
#include "agent/volumes/backup_volumes.h"
#include "agent/volumes/volume_marker.h"
#include "common/config/config_file.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/json/json_parse.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/volume_queries.h"

namespace {

using Paths = std::vector<std::string>;

class VolumeSelectionTest : public ::testing::Test {
 protected:
  // Settings as rezeze.cfg lines; the others are cleared.
  CBackupVolumes Settings(const std::string& backupVolumes, const std::string& ignoreMount,
                          const std::string& localCache = "", const std::string& excludeVss = "") {
    // The configuration is one shared instance, so a value set by an earlier call would leak into
    // the next. For that reason all four keys are written each time, with an empty string for
    // those a test does not name.
    CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
    cfg.SetValue("BACKUP_VOLUMES", backupVolumes);
    cfg.SetValue("IGNORE_MOUNT", ignoreMount);
    cfg.SetValue("LOCAL_CACHE_PATH", localCache);
    cfg.SetValue("EXCLUDE_UNSUPPORTED_VSS_VOLUMES", excludeVss);
    return CBackupVolumes();
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

TEST_F(VolumeSelectionTest, SelectionIgnoreAndLocalCacheRules) {
  const Paths cAndData{"C:\\", "D:\\Data\\"};
  const Paths data{"D:\\Data\\"};
  const Paths e{"E:\\"};
  struct Case {
    std::string backupVolumes;
    std::string ignoreMount;
    Paths paths;
    bool selected;
    bool ignored;
  };
  // An empty list selects every volume. A filled one is reduced to drive letters, so "d" also
  // covers the folder mount D:\Data\, and one matching path is enough for the whole volume. With
  // an empty list an ignored volume still counts as selected, so callers have to ask IsIgnored as
  // well.
  const std::vector<Case> cases = {
      {"", "", e, true, false},
      {"c:\\;d", "", cAndData, true, false},
      {"c:\\;d", "", data, true, false},
      {"c:\\;d", "", e, false, false},
      {"D", "D:\\Data\\", data, false, true},       // selected and ignored is not selected
      {"", "d:\\data\\", data, true, true},         // ignoring case
      {"", "D:\\\\Data\\\\", data, true, true},     // the doubled form
      {"", "D:\\Data\\", {"D:\\Data2\\"}, true, false},  // a whole match only
      {"", "E:\\.*", {"E:\\Sub\\"}, true, true},   // other expression characters keep their meaning
      {"", "E:\\(", e, true, false},               // does not compile: matches nothing
  };
  for (const Case& c : cases) {
    const CBackupVolumes settings = Settings(c.backupVolumes, c.ignoreMount);
    // The second argument switches the log lines. It is off throughout this loop, which is why the
    // count after it must be zero.
    EXPECT_EQ(settings.IsVolumeSelected(c.paths, false), c.selected) << c.backupVolumes << " " << c.ignoreMount;
    EXPECT_EQ(settings.IsIgnored(c.paths, false), c.ignored) << c.backupVolumes << " " << c.ignoreMount;
  }
  EXPECT_EQ(Settings("c:\\;d", "").GetSelectedEntries(), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(log_.Count("will be ignored because of"), 0u);
  Settings("", "D:\\Data\\").IsIgnored(data, true);
  // The mount point is printed without its closing backslash and the expression in its escaped
  // form.
  EXPECT_EQ(log_.Count("User defined mount point D:\\Data will be ignored because of: D:\\\\Data \r\n"), 1u);

  EXPECT_TRUE(Settings("", "", "e:\\cache").IsLocalCacheVolume(e));
  EXPECT_FALSE(Settings("", "", "e:\\cache").IsLocalCacheVolume(cAndData));
  EXPECT_FALSE(Settings("E", "", "e:\\cache").IsLocalCacheVolume(e));  // an explicit list wins
  // A network path has no drive letter, so no local volume can be the cache volume.
  EXPECT_FALSE(Settings("", "", "\\\\server\\share").IsLocalCacheVolume(e));
}

TEST_F(VolumeSelectionTest, TwoThreadsTakingTheInstanceGetOne) {
  // Any instance left from before is removed, so that both threads meet an empty singleton and
  // compete to create it.
  CDeletableSingleton<CBackupVolumes>::DeleteInstance();
  std::shared_ptr<CBackupVolumes> first;
  std::shared_ptr<CBackupVolumes> second;
  std::thread a([&] { first = CDeletableSingleton<CBackupVolumes>::GetInstance(); });
  std::thread b([&] { second = CDeletableSingleton<CBackupVolumes>::GetInstance(); });
  // Each thread writes its own pointer, and both are joined before the pointers are read.
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(first, second);
}

TEST(CommandLineQuoting, ABlankKeepsThePathOneArgument) {
  EXPECT_EQ(QuoteCommandLineArgument(L"D:\\Data"), L"D:\\Data");
  EXPECT_EQ(QuoteCommandLineArgument(L"D:\\My Data"), L"\"D:\\My Data\"");
  // The closing backslash is doubled inside the quotes, because a single one would escape the
  // closing quote and run the argument into the next. A path without blanks or quotes stays as it
  // is.
  EXPECT_EQ(QuoteCommandLineArgument(L"D:\\My Data\\"), L"\"D:\\My Data\\\\\"");
  EXPECT_EQ(QuoteCommandLineArgument(L"a\"b"), L"\"a\\\"b\"");
}

// The snapshot tool stand-in here is a script that records its arguments and exits with the status
// given for its mount path.
class VssSupportTest : public VolumeSelectionTest {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("bios2", root_.path());
    // The tool's path is asked for after the machine is installed, so the script lands where the
    // agent will look for it.
    const std::filesystem::path tool = WideToUtf8(CPlatformInfo::GetInstance().GetSnapshotToolFileName());
    calls_ = log_.folder() / "calls.log";
    // Each argument is written in its own brackets, so a path broken at its blank would show as
    // [D:\My][Data]. The second argument is the mount path, and one containing "Other" ends with
    // status 3.
    testbed::WriteAll(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" + calls_.string() +
                                "'; done\necho >> '" + calls_.string() +
                                "'\ncase \"$2\" in *Other*) exit 3;; esac\nexit 0\n");
    // Without the execute permission the script could not be started.
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
  }
  std::filesystem::path calls_;
};

TEST_F(VssSupportTest, EachMountPathIsAskedAsOneArgumentAndOtherCodesKeepTheVolume) {
  EXPECT_FALSE(Settings("", "").IsUnsupportedByVss({"D:\\My Data\\"}));
  // The script creates this file on its first run, so its absence proves the tool was never
  // started.
  EXPECT_FALSE(std::filesystem::exists(calls_));  // the switch is off
  const CBackupVolumes settings = Settings("", "", "", "TRUE");
  // No path gets a refusing code, so all three are asked, in order and without their closing
  // backslash. Status 3 is only logged and keeps the volume.
  EXPECT_FALSE(settings.IsUnsupportedByVss({"C:\\", "D:\\My Data\\", "D:\\Other\\"}));
  EXPECT_EQ(testbed::ReadAll(calls_), "[-isup][C:]\n[-isup][D:\\My Data]\n[-isup][D:\\Other]\n");
  EXPECT_EQ(log_.Count("VSS returned not S_OK, NESTED_VOLUME_LIMIT or VOLUME_NOT_SUPPORTED for Mount point "
                       "D:\\Other, but 3  \r\n"),
            1u);
}

// The snapshot tool stand-in answers "-isup" with the profile's 32-bit code for the volume holding the
// path; only the low 16 bits decide, so a code that reached the agent cut to 8 bits would keep the
// volume.
class VssQuestionTest : public VolumeSelectionTest {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("bios2", root_.path());
    testbed::InstallSnapshotTool(log_.folder());
    picojson::value profile;
    // The installed profile is read, changed in one member and written back whole, so the
    // machine's volumes stay as they were.
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
    ASSERT_EQ(winsim::json::Parse(R"({"isup": {"C:\\": 2147754796, "D:\\": 2147754764, "E:\\": 2147754766,
                                               "D:\\Data\\": 2147754753}})",
                                  profile.get<picojson::object>()["snapshot_tool"]),
              "");
    ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
  }
};

TEST_F(VssQuestionTest, UnsupportedCodesRefuseTheVolumeAndOthersKeepIt) {
  const CBackupVolumes settings = Settings("", "", "", "true");
  struct Case {
    std::string path;
    bool refused;
  };
  // D:\Data\My Files is a folder, not a mount point of its own. It gets the answer of D:\Data\,
  // the nearest volume holding it, and is kept although D: is refused.
  for (const Case& c : {Case{"C:\\", true}, Case{"D:\\", true}, Case{"E:\\", true}, Case{"D:\\Data\\", false},
                        Case{"D:\\Data\\My Files\\", false}}) {
    EXPECT_EQ(settings.IsUnsupportedByVss({c.path}), c.refused) << c.path;
  }
  EXPECT_EQ(log_.Count("Mount point D: will be excluded because it is not supported by Volume Shadow Copy Service "
                       "and not in BACKUP_VOLUMES \r\n"),
            1u);
  EXPECT_EQ(log_.Count("VSS returned not S_OK, NESTED_VOLUME_LIMIT or VOLUME_NOT_SUPPORTED for Mount point "
                       "D:\\Data\\My Files, but 8961  \r\n"),
            1u);
  std::vector<std::vector<std::string>> calls = testbed::SnapshotToolCalls();
  // One call for each path asked, with nothing remembered between them.
  ASSERT_EQ(calls.size(), 5u);
  // The first entry of a recorded call is not one of the arguments compared here, so it is
  // skipped.
  EXPECT_EQ(std::vector<std::string>(calls[4].begin() + 1, calls[4].end()),
            (std::vector<std::string>{"-isup", "D:\\Data\\My Files"}));
}

// The ready machine "bios2" (C:, D:, E: and D:\Data\ on one MBR disk) with the profile's "os" and
// storage members this test gives.
class StorageQuestionsTest : public VolumeSelectionTest {
 protected:
  void SetUp() override { testbed::InstallReadyMachine("bios2", root_.path()); }
  // Sets "os" to `os` and merges `storage` (JSON members) into "storage"; the disk gets `disk`'s.
  void Profile(const std::string& os, const std::string& storage, const std::string& disk = "{}") {
    // Works on the profile as it stands, so a second call in one test adds to what the first one
    // set.
    picojson::value profile;
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
    picojson::object& root = profile.get<picojson::object>();
    ASSERT_EQ(winsim::json::Parse(os, root["os"]), "");
    picojson::object& member = root["storage"].get<picojson::object>();
    picojson::value extra;
    ASSERT_EQ(winsim::json::Parse(storage, extra), "");
    // A member of the same name is replaced whole and not merged any deeper.
    for (const auto& [name, value] : extra.get<picojson::object>()) member[name] = value;
    picojson::value diskExtra;
    ASSERT_EQ(winsim::json::Parse(disk, diskExtra), "");
    picojson::object& disk0 = member["disks"].get<picojson::array>().at(0).get<picojson::object>();
    for (const auto& [name, value] : diskExtra.get<picojson::object>()) disk0[name] = value;
    ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
  }
  std::wstring Volume(const wchar_t* mount) {
    std::wstring name;
    // ASSERT_EQ returns without a value, so it cannot be used in a function that returns one. On
    // failure the test goes on with an empty name.
    EXPECT_EQ(winsim::GetVolumeNameForVolumeMountPointW(mount, &name), 0u);
    return name;
  }
  // Serialising adds the quotes and doubles the backslashes, so a volume name can be put straight
  // into JSON text.
  static std::string Json(const std::wstring& text) { return picojson::value(WideToUtf8(text)).serialize(); }
};

constexpr const char* kWindows8 = R"({"major": 6, "minor": 2, "build": 9200, "product_type": 1})";
constexpr const char* kWindows7Sp1 = R"({"major": 6, "minor": 1, "build": 7601, "sp_major": 1, "product_type": 1})";

TEST_F(StorageQuestionsTest, VirtualDisksOnAnAcceptedHostAreRefused) {
  const std::wstring c = Volume(L"C:\\"), d = Volume(L"D:\\"), data = Volume(L"D:\\Data\\");
  // "\\?\Volume" is 10 characters long, and the braces with the 36 characters between them make
  // 38.
  auto guid = [](const std::wstring& name) { return WideToUtf8(name.substr(10, 38)); };
  // The data volume and D both depend on C, through device ids 2 and 3. C depends on D, but with
  // flags 8, which marks the host as remote.
  Profile(kWindows8, R"({"dependencies": {")" + guid(data) + R"(": [{"device_id": 2, "host_volume": )" + Json(c) +
                         R"(}], ")" + guid(d) + R"(": [{"device_id": 3, "host_volume": )" + Json(c) + R"(}], ")" +
                         guid(c) + R"(": [{"device_id": 2, "flags": 8, "host_volume": )" + Json(d) + "}]}}");
  EXPECT_FALSE(Settings("", "").IsInSnapshotSetConflict(data, {c}));  // the switch is off
  const CBackupVolumes settings = Settings("", "", "", "true");
  // One accepted volume that hosts the asked one is enough, wherever it stands in the list.
  EXPECT_TRUE(settings.IsInSnapshotSetConflict(data, {d, c}));
  // The first buffer of 56 bytes is too small for the answer, so it is enlarged once and the
  // question repeated.
  EXPECT_EQ(log_.Count("Resizing the current dependency info buffer, from:56 to:"), 1u);
  EXPECT_EQ(log_.Count("Dependency check failed, parent '" + WideToUtf8(c) + "', child '" + WideToUtf8(data) + "'"),
            1u);
  // The host C is not in the accepted list here, so nothing conflicts.
  EXPECT_FALSE(settings.IsInSnapshotSetConflict(data, {d}));
  EXPECT_TRUE(settings.IsInSnapshotSetConflict(d, {c}));   // VHDX from version code 8
  EXPECT_FALSE(settings.IsInSnapshotSetConflict(c, {d}));  // a remote host
  // A volume that cannot be opened counts as a conflict, so a question that gets no answer leaves
  // the volume out.
  EXPECT_TRUE(settings.IsInSnapshotSetConflict(L"\\\\?\\Volume{00000000-0000-4000-8000-000000000000}\\", {c}));
  EXPECT_EQ(log_.Count("Unable to open the drive"), 1u);
}

TEST_F(StorageQuestionsTest, AVhdxBeforeVersionCodeEightKeeps) {
  const std::wstring c = Volume(L"C:\\"), d = Volume(L"D:\\");
  Profile(kWindows7Sp1, R"({"dependencies": {")" + WideToUtf8(d.substr(10, 38)) +
                            R"(": [{"device_id": 3, "host_volume": )" + Json(c) + "}]}, \"virtdisk_missing\": false}");
  // The same device id 3 is refused in the test above, where only the system version differs.
  EXPECT_FALSE(Settings("", "", "", "true").IsInSnapshotSetConflict(d, {c}));
}

TEST_F(StorageQuestionsTest, RecoveryIscsiDisks) {
  const std::wstring c = Volume(L"C:\\");
  // The extents are given by hand, so the disk number can be changed while the open volume stays
  // the same.
  const std::vector<DiskExtent> onDisk0{DiskExtent{0, 1048576, 1048576}};
  const std::vector<DiskExtent> onDisk5{DiskExtent{5, 1048576, 1048576}};
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(L"\\\\.\\C:");
  ASSERT_TRUE(volume.IsValid());
  const std::string system = "5f0c6a3e-1111-2222-3333-444455556666";

  // The appliance's own recovery disk, by its vendor and product.
  Profile(kWindows8, "{}", R"({"bus_type": 9, "vendor": "Quelmar  ", "product": "Pellmor Recovery"})");
  // Vendor and product are enough here: no marker or session has been set up. The vendor is padded
  // with blanks and still matches.
  EXPECT_TRUE(Settings("", "").IsRecoveryIscsiVolume(volume.get(), c, system, onDisk0));
  // Naming the drive in BACKUP_VOLUMES overrides the recovery rule.
  EXPECT_FALSE(Settings("C", "").IsRecoveryIscsiVolume(volume.get(), c, system, onDisk0));

  // A session to SERVER's address holding the volume's disk, on a volume with this system's marker.
  Profile(kWindows8, R"({"iscsi": {"sessions": [{"id": "s1", "targets": ["10.0.0.9"], "devices": [0]},
                                               {"id": "s2", "targets": ["127.0.0.1"], "devices": [3, 0]}]}})",
          R"({"bus_type": 9, "vendor": "Other", "product": "Pellmor"})");
  CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("SERVER", "localhost");
  // The host name is turned into an address first, because the sessions list their targets by
  // address.
  EXPECT_EQ(GetApplianceAddress(), L"127.0.0.1");
  EXPECT_FALSE(Settings("", "").IsRecoveryIscsiVolume(volume.get(), c, system, onDisk0));  // no marker yet
  // Writes the marker on C, the last condition that was still unmet.
  ASSERT_TRUE(VolumeMarker::Create({c}, system, true));
  EXPECT_TRUE(Settings("", "").IsRecoveryIscsiVolume(volume.get(), c, system, onDisk0));
  // Each of the last two checks breaks one condition: disk 5 is in no session, and the new SERVER
  // address is no session's target.
  EXPECT_FALSE(Settings("", "").IsRecoveryIscsiVolume(volume.get(), c, system, onDisk5));
  CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("SERVER", "10.0.0.8");
  EXPECT_FALSE(Settings("", "").IsRecoveryIscsiVolume(volume.get(), c, system, onDisk0));
}

}  // namespace
