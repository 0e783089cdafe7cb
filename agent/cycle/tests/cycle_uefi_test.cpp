// The cycle on the UEFI machine (one GPT disk): the question whether the appliance takes the
// boot-record dumps directly, and the boot disk's partition-entry CRC that a changed GPT renews.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "agent/cycle/cycle_record.h"
#include "common/config/config_file.h"
#include "cycle_test_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"

namespace fs = std::filesystem;

namespace cycle_test {
namespace {

using testbed::Reaction;

class UefiTest : public CycleTest {
 protected:
  UefiTest() : CycleTest("uefi") {}

  // The CRC of the entry array that the disk's primary GPT header stores, as LAST_GPT_CRC keeps it.
  static std::string StoredGptCrc() {
    const std::string header = testbed::ReadRange(Folder() / "storage" / "disk0.img", 512, 92);
    std::uint32_t crc = 0;
    std::memcpy(&crc, header.data() + 88, 4);
    return FormatGptCrc(crc);
  }
  // Renames the last partition in the disk's base image: its entry, and so the array's CRC, change.
  static void RenamePartition(const std::string& name) {
    const std::string disk = (Folder() / "storage" / "disk0.img").string();
    const testbed::CommandResult r = testbed::RunCommand("sgdisk -c 4:" + name + " '" + disk + "' 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
};

TEST_F(UefiTest, TheDumpsQuestionAndSendDumpsNext) {
  struct Answer {
    const char* name;
    Reaction reaction;
    bool direct;           // the appliance takes the dumps
    const char* line;      // its raw line, or none
  } answers[] = {
      {"true", Reaction::Value("true"), true, "Direct EFI dump transfer is supported. \r\n"},
      {"false", Reaction::Value("false"), false, "Direct EFI dump transfer is supported. \r\n"},
      {"unknown", Reaction::UnknownMethod(), false, "Direct EFI dump transfer is not supported. \r\n"},
      {"another application error", Reaction::AppException(6, "dumps broke"), false, nullptr},
  };
  for (const Answer& answer : answers) {
    for (const char* setting : std::initializer_list<const char*>{"false", "False", nullptr}) {
      const std::string lines = setting ? std::string("UEFI_TRANSFER_DUMPS=") + setting + "\r\n" : std::string();
      Fresh(lines);
      Appliance().Script("canTransferDumps", answer.reaction);
      Appliance().Script("isRegistered", Reaction::Invalid(1, "ends the cycle after the question"));
      ASSERT_EQ(Cycle(), kCycleRegistrationUnknown) << RowLog();
      const std::string what = std::string(answer.name) + " / " + (setting ? setting : "absent");
      const bool sendNext = !answer.direct || (setting && std::string(setting) == "false");
      EXPECT_EQ(Cfg().find("SEND_DUMPS_NEXT=true") != std::string::npos, sendNext) << what << "\n" << Cfg();
      EXPECT_EQ(RowCount("Direct EFI dump transfer"), answer.line ? 1u : 0u) << what << "\n" << RowLog();
      if (answer.line) {
        EXPECT_EQ(RowCount(Info(answer.line)), 1u) << what;
      }
    }
  }
}

TEST_F(UefiTest, ALostConnectionAtTheDumpsQuestionEndsTheCycle) {
  Fresh("ALLOWED_RETRIES=1\r\n");
  Appliance().Script("canTransferDumps", Reaction::Close().Always());
  EXPECT_EQ(Cycle(), kCycleDumpsOrClusterCallFailed);
  EXPECT_EQ(RowCount(Info("canTransferDumps TException: ")), 1u) << RowLog();
  EXPECT_EQ(Cfg().find("SEND_DUMPS_NEXT"), std::string::npos);
}

// The first record after the registration carries the CRC (LAST_GPT_CRC was empty); an unchanged
// disk sends nothing; a changed partition entry sends the record again with the new CRC, SEND_DUMPS_NEXT
// set in the same single save. Without direct transfer the stale local dumps are erased instead.
TEST_F(UefiTest, AChangedGptRenewsTheCrc) {
  Fresh();
  ASSERT_EQ(Cycle(), kCycleNoWorkUpdate) << RowLog();
  EXPECT_NE(Cfg().find("LAST_GPT_CRC=" + StoredGptCrc() + "\r\n"), std::string::npos) << Cfg();
  EXPECT_NE(Cfg().find("SEND_DUMPS_NEXT=true"), std::string::npos);

  MarkRow();
  ASSERT_EQ(Cycle(), kCycleNoWork) << RowLog();
  EXPECT_EQ(Appliance().Calls("updateProtectedSystem"), 1u);

  const std::string first = StoredGptCrc();
  ASSERT_NO_FATAL_FAILURE(RenamePartition("Renamed"));
  const std::string renewed = StoredGptCrc();
  ASSERT_NE(renewed, first);
  // Without SEND_DUMPS_NEXT, so the cycle's own write shows.
  const std::string settings = "[Config]\r\nSERVER=localhost\r\nPORT=" + std::to_string(Appliance().ManagerPort()) +
                               "\r\nGUID=" + Guid() + "\r\nWRITERS_EXCLUDE=\r\n";
  testbed::WriteAll(Folder() / "rezeze.cfg", settings + "LAST_GPT_CRC=" + first + "\r\n");
  int saves = 0;
  CConfigFile::SetSyncHookForTesting([&] { ++saves; });
  MarkRow();
  EXPECT_EQ(Cycle(), kCycleNoWorkUpdate) << RowLog();
  CConfigFile::SetSyncHookForTesting(nullptr);
  EXPECT_EQ(saves, 1);
  EXPECT_NE(Cfg().find("LAST_GPT_CRC=" + renewed + "\r\n"), std::string::npos) << Cfg();
  EXPECT_NE(Cfg().find("SEND_DUMPS_NEXT=true"), std::string::npos) << Cfg();
  EXPECT_EQ(RowCount(Info("System has changed\r\n")), 1u);

  ASSERT_NO_FATAL_FAILURE(RenamePartition("Again"));
  testbed::WriteAll(Folder() / "rezeze.cfg", settings + "LAST_GPT_CRC=" + renewed + "\r\nUEFI_TRANSFER_DUMPS=false\r\n");
  MarkRow();
  EXPECT_EQ(Cycle(), kCycleNoWorkUpdate) << RowLog();
  EXPECT_EQ(RowCount(Info("Erasing Dumps...\r\n")), 1u) << RowLog();
  EXPECT_NE(Cfg().find("LAST_GPT_CRC=" + StoredGptCrc() + "\r\n"), std::string::npos) << Cfg();
}

TEST(GptCrcTextTest, EightLowerCaseDigitsWithTheirLeadingZeros) {
  EXPECT_EQ(FormatGptCrc(0x0000abcd), "0000abcd");
  EXPECT_EQ(FormatGptCrc(0), "00000000");
  EXPECT_EQ(FormatGptCrc(0xDEADBEEF), "deadbeef");
}

}  // namespace
}  // namespace cycle_test
