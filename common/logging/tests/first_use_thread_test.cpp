// The logger front first used on a worker thread that then ends: the thread's signal stack set-up
// must leave the runtime's own teardown of that thread intact (run with the sanitizers' defaults).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/logging/log_manager.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/module/module.h"

TEST(LoggerFirstUse, OnAThreadThatEnds) {
  const testbed::TempMachineRoot root;  // the logger's event state stays out of the shared default root
  const testbed::TempDir dir("first-use");
  winsim::SetExecutableFolderForTesting(dir.path().string());
  std::thread worker([] {
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelAgent);
    log.LogInfo(kLogToFile, L"worker\r\n");
  });
  worker.join();
  std::thread second([] { CLogManager::GetInstance().LogInfo(kLogToFile, L"second\r\n"); });
  second.join();
  SUCCEED();
}
