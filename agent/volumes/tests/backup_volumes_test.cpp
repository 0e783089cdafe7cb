// The volume selection as a process-wide singleton: read once, read afresh after DeleteInstance,
// a holder's copy kept alive across it, and the named-mutex failure's exception.
#include "agent/volumes/backup_volumes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/config/config_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

using Selection = CDeletableSingleton<CBackupVolumes>;

TEST(BackupVolumesInstanceTest, DeleteMakesTheNextGetReadTheSettingsAfresh) {
  testbed::LogCapture log;
  std::ofstream(log.folder() / "rezeze.cfg") << "BACKUP_VOLUMES=c:;d\n";
  Selection::DeleteInstance();  // an empty slot: nothing happens
  std::shared_ptr<CBackupVolumes> first = Selection::GetInstance();
  EXPECT_EQ(first->GetSelectedEntries(), (std::vector<std::string>{"C", "D"}));

  CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("BACKUP_VOLUMES", "e");
  EXPECT_EQ(Selection::GetInstance(), first);  // read once per instance
  Selection::DeleteInstance();
  EXPECT_EQ(first->GetSelectedEntries(), (std::vector<std::string>{"C", "D"}));  // the copy outlives it
  EXPECT_EQ(Selection::GetInstance()->GetSelectedEntries(), std::vector<std::string>{"E"});
  EXPECT_EQ(log.Count("User configured Volumes to backup: "), 2u);
}

TEST(BackupVolumesInstanceTest, MutexFailureRaisesAgentExceptionAndKeepsTheSlot) {
  testbed::LogCapture log;
  std::shared_ptr<CBackupVolumes> before = Selection::GetInstance();
  winsim::SetNamedMutexCreateFailure(winsim::kErrorNotEnoughMemory);
  try {
    Selection::GetInstance();
    ADD_FAILURE() << "no exception";
  } catch (const AgentException& e) {
    EXPECT_STREQ(e.what(), "Failed to create named mutex (0x00000008) \r\n");
  }
  winsim::SetNamedMutexCreateFailure(winsim::kErrorSuccess);
  EXPECT_EQ(Selection::GetInstance(), before);
}

}  // namespace
