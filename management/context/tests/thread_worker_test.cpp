#include "management/context/thread_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/module/module.h"

namespace {

using namespace std::chrono_literals;

// Polls `done` for up to 30 s of real time; the loaded machine may be slow, nothing here is timed.
template <class Done>
bool Eventually(Done done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// The base worker, the log worker and the periodic tasks each hold a registered thread until the
// stop event is set, and leave the registry when they end.
TEST(ThreadWorkerTest, WorkersRunRegisteredUntilTheStop) {
  testbed::LogCapture log(kChannelManagement);
  ManagementContext context;
  CThreadWorkerBase base(context);
  CLogger logger(context);
  CPeriodicTasks periodic(context);
  std::vector<winsim::ThreadHandle> threads{base.Start(), logger.Start(), periodic.Start()};
  for (const winsim::ThreadHandle& thread : threads) ASSERT_TRUE(thread);
  ASSERT_TRUE(Eventually([&] { return context.ThreadCount() == 3u; }));
  EXPECT_EQ(winsim::WaitAny({threads[0].done(), threads[1].done(), threads[2].done()}, 20), winsim::kWaitTimeout);
  ASSERT_TRUE(context.SignalStop());
  std::vector<winsim::Event> ends;
  for (const winsim::ThreadHandle& thread : threads) ends.push_back(thread.done());
  EXPECT_EQ(winsim::WaitAll(ends, winsim::kInfinite), winsim::kWaitObject0);
  EXPECT_EQ(context.ThreadCount(), 0u);
  for (const winsim::ThreadHandle& thread : threads) EXPECT_EQ(thread.ExitCode(), 0u);
}

// With 50 ms timers the worker rotates a log file that grew too large and reloads the
// configuration, again and again, until the stop.
TEST(ThreadWorkerTest, PeriodicTasksRotateAndReloadOnTheirTimers) {
  testbed::LogCapture log(kChannelManagement);
  ManagementContext context;
  EXPECT_FALSE(context.loaded());
  const std::size_t loadsAtStart = log.Count("Loading configuration from:");
  CPeriodicTasks periodic(context, 50ms);
  const winsim::ThreadHandle thread = periodic.Start();
  ASSERT_TRUE(thread);

  std::ofstream(log.file(), std::ios::app) << std::string(10 * 1024 * 1024 + 1, 'x');
  const std::filesystem::path rotated = log.folder() / "management.0.log";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(rotated); }));
  // A fresh file goes on (the rotation renames first and opens the new file after).
  EXPECT_TRUE(Eventually([&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log.file(), ec);
    return !ec && size < 1024u * 1024u;
  }));
  std::ofstream(log.file(), std::ios::app) << std::string(10 * 1024 * 1024 + 1, 'y');
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(log.folder() / "management.1.log"); }));

  testbed::WriteAll(log.folder() / "rezeze.cfg", "SERVER=127.0.0.1\nPORT=9079\nGUID=g\n");
  ASSERT_TRUE(Eventually([&] { return context.loaded(); }));
  ASSERT_TRUE(Eventually([&] { return log.Count("Loading configuration from:") >= loadsAtStart + 3; }));

  context.SignalStop();
  EXPECT_EQ(thread.Wait(winsim::kInfinite), winsim::kWaitObject0);
  EXPECT_EQ(context.ThreadCount(), 0u);
}

// Without a selected channel the rotation fails: the worker ends with its ERROR line, which only the
// console can take.
TEST(ThreadWorkerTest, PeriodicTasksEndWhenNoLogChannelIsSelected) {
  testbed::TempMachineRoot root;
  const testbed::TempDir folder("periodic-no-channel");
  winsim::SetExecutableFolderForTesting(folder.path().string());
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(0);
  log.SetConsole(true);
  ManagementContext context;
  CPeriodicTasks periodic(context, 50ms);
  testing::internal::CaptureStdout();
  const winsim::ThreadHandle thread = periodic.Start();
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread.Wait(winsim::kInfinite), winsim::kWaitObject0);  // ended without a stop
  const std::string out = testing::internal::GetCapturedStdout();
  log.SetConsole(false);
  EXPECT_NE(out.find("CPeriodicTasks::DoWork: threw an exception: Select a logging channel before attempting to "
                     "operate on the log.. Last error: 0x"),
            std::string::npos)
      << out;
  EXPECT_EQ(context.ThreadCount(), 0u);
}

}  // namespace
