// The backup flags of a run by job, SINGLE_BIN_FILE support and FORCE_FULL_BKP, with the
// SEND_DUMPS_NEXT a full backup leaves in rezeze.cfg.
#include "agent/cycle/backup_flags.h"

#include <gtest/gtest.h>

#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

class BackupFlagsTest : public ::testing::Test {
 protected:
  void TearDown() override { CConfigFile::ReleaseAll(); }

  // The flags with rezeze.cfg holding `settings`, and the file as the call left it.
  std::uint32_t Flags(std::int32_t messageId, bool singleBin, const std::string& settings, std::string* file) {
    CConfigFile::ReleaseAll();
    testbed::WriteAll(log_.folder() / "rezeze.cfg", "[Config]\n" + settings);
    const std::uint32_t flags = ComputeBackupFlags(messageId, singleBin);
    *file = testbed::ReadAll(log_.folder() / "rezeze.cfg");
    return flags;
  }

  testbed::LogCapture log_;
};

TEST_F(BackupFlagsTest, FlagsByJobSupportAndForcedFullBackup) {
  constexpr std::int32_t kFull = 1, kPartial = 2, kResume = 4, kNoLsnPartial = 5, kUnknown = 9;
  const struct {
    std::int32_t job;
    bool singleBin;
    const char* settings;
    std::uint32_t flags;
  } cases[] = {
      {kPartial, true, "", 0x60},
      {kPartial, false, "", 0x20},
      {kFull, false, "", 0x2A},
      {kFull, true, "", 0x6A},
      {kResume, false, "", 0x24},
      {kResume, true, "", 0x64},
      {kNoLsnPartial, false, "", 0x30},
      {kNoLsnPartial, true, "", 0x70},
      {kUnknown, false, "", 0x20},
      {kUnknown, true, "", 0x60},
      {kPartial, false, "FORCE_FULL_BKP=false\n", 0x2A},  // any text forces it, whatever it says
      {kResume, true, "FORCE_FULL_BKP=1\n", 0x6E},
      {kPartial, false, "FORCE_FULL_BKP=\n", 0x20},  // empty: not forced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.job) + " " + c.settings);
    std::string file;
    EXPECT_EQ(Flags(c.job, c.singleBin, c.settings, &file), c.flags);
    const bool full = (c.flags & 0x02) != 0;
    EXPECT_EQ(file.find("SEND_DUMPS_NEXT=true") != std::string::npos, full) << file;
    const std::string kept = std::string(c.settings).substr(0, std::string(c.settings).find('\n'));
    EXPECT_NE(file.find(kept), std::string::npos) << file;  // the other settings kept
  }
}

}  // namespace
