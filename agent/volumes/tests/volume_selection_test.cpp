#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/volumes/backup_volumes.h"
#include "agent/volumes/platform_info.h"
#include "common/config/config_file.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"

namespace {

using Paths = std::vector<std::string>;

class VolumeSelectionTest : public ::testing::Test {
 protected:
  // Settings as rezeze.cfg lines; the others are cleared.
  CBackupVolumes Settings(const std::string& backupVolumes, const std::string& ignoreMount,
                          const std::string& localCache = "", const std::string& excludeVss = "") {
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
    EXPECT_EQ(settings.IsVolumeSelected(c.paths, false), c.selected) << c.backupVolumes << " " << c.ignoreMount;
    EXPECT_EQ(settings.IsIgnored(c.paths, false), c.ignored) << c.backupVolumes << " " << c.ignoreMount;
  }
  EXPECT_EQ(Settings("c:\\;d", "").GetSelectedEntries(), (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(log_.Count("will be ignored because of"), 0u);
  Settings("", "D:\\Data\\").IsIgnored(data, true);
  EXPECT_EQ(log_.Count("User defined mount point D:\\Data will be ignored because of: D:\\\\Data \r\n"), 1u);

  EXPECT_TRUE(Settings("", "", "e:\\cache").IsLocalCacheVolume(e));
  EXPECT_FALSE(Settings("", "", "e:\\cache").IsLocalCacheVolume(cAndData));
  EXPECT_FALSE(Settings("E", "", "e:\\cache").IsLocalCacheVolume(e));  // an explicit list wins
  EXPECT_FALSE(Settings("", "", "\\\\server\\share").IsLocalCacheVolume(e));
}

TEST_F(VolumeSelectionTest, TwoThreadsTakingTheInstanceGetOne) {
  CDeletableSingleton<CBackupVolumes>::DeleteInstance();
  std::shared_ptr<CBackupVolumes> first;
  std::shared_ptr<CBackupVolumes> second;
  std::thread a([&] { first = CDeletableSingleton<CBackupVolumes>::GetInstance(); });
  std::thread b([&] { second = CDeletableSingleton<CBackupVolumes>::GetInstance(); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(first, second);
}

TEST(CommandLineQuoting, ABlankKeepsThePathOneArgument) {
  EXPECT_EQ(QuoteCommandLineArgument(L"D:\\Data"), L"D:\\Data");
  EXPECT_EQ(QuoteCommandLineArgument(L"D:\\My Data"), L"\"D:\\My Data\"");
  EXPECT_EQ(QuoteCommandLineArgument(L"D:\\My Data\\"), L"\"D:\\My Data\\\\\"");
  EXPECT_EQ(QuoteCommandLineArgument(L"a\"b"), L"\"a\\\"b\"");
}

// The snapshot tool stand-in here is a script that records its arguments and exits with the status
// given for its mount path.
class VssSupportTest : public VolumeSelectionTest {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("bios2", root_.path());
    const std::filesystem::path tool = WideToUtf8(CPlatformInfo::GetInstance().GetSnapshotToolFileName());
    calls_ = log_.folder() / "calls.log";
    testbed::WriteAll(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" + calls_.string() +
                                "'; done\necho >> '" + calls_.string() +
                                "'\ncase \"$2\" in *Other*) exit 3;; esac\nexit 0\n");
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
  }
  std::filesystem::path calls_;
};

TEST_F(VssSupportTest, EachMountPathIsAskedAsOneArgumentAndOtherCodesKeepTheVolume) {
  EXPECT_FALSE(Settings("", "").IsUnsupportedByVss({"D:\\My Data\\"}));
  EXPECT_FALSE(std::filesystem::exists(calls_));  // the switch is off
  const CBackupVolumes settings = Settings("", "", "", "TRUE");
  EXPECT_FALSE(settings.IsUnsupportedByVss({"C:\\", "D:\\My Data\\", "D:\\Other\\"}));
  EXPECT_EQ(testbed::ReadAll(calls_), "[-isup][C:]\n[-isup][D:\\My Data]\n[-isup][D:\\Other]\n");
  EXPECT_EQ(log_.Count("VSS returned not S_OK, NESTED_VOLUME_LIMIT or VOLUME_NOT_SUPPORTED for Mount point "
                       "D:\\Other, but 3  \r\n"),
            1u);
}

}  // namespace
