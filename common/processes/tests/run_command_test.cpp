/*
 * Runs a small helper program through RunCommand and checks what a caller can see: the returned
 * code, the captured output, the events, the log lines and the journal of window station calls.
 * The helper's arguments act as a script, such as "print 1000 stderr last exit 3", so one program
 * plays fast, failing, hanging and forking children. Each test that runs a command opens a
 * LogCapture first: its folder holds the output and pid files, and its counts show which path the
 * run took. A run that must be stopped or overlapped while it lasts goes on a second thread.
 */
#include "common/processes/run_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "testbed/log_capture/log_capture.h"
#include "winsim/clock/clock.h"
#include "winsim/paths/state_file.h"
#include "winsim/process/window_station.h"

namespace {

using winsim::ReadWholeFile;

using namespace std::chrono_literals;
namespace stations = winsim::stations;

const std::wstring kHelper = [] {
  std::string path = CHILD_HELPER_PATH;
  return std::wstring(path.begin(), path.end());
}();

// The bytes go 3, 10, 17 and so on, index 36 gives 255 % 251 = 4, and the cycle starts again after
// 251 bytes. As 251 is prime, it never lines up with a power-of-two buffer size, so a lost,
// doubled or swapped buffer changes the text.
std::string Pattern(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

// Each byte becomes one wide character, which is right for ASCII paths. Callers that pass a folder
// add the closing slash themselves.
std::wstring Wide(const std::filesystem::path& path) {
  std::string text = path.string();
  return std::wstring(text.begin(), text.end());
}

// Gone, or a zombie that only waits for its new parent to reap it.
// A process that ends while its stat file is read fails the read (ESRCH): gone.
bool ProcessGone(pid_t pid) {
  const std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string& text = *stat;
  // The program name stands in parentheses and may itself hold blanks or a ')', so the search
  // starts from the end. In "12 (a) b) Z 1" the last ')' is followed by a blank and then the state
  // letter Z.
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunCommandTest, CapturesLargeOutputExactlyInMemoryAndInFile) {
  testbed::LogCapture log;
  const size_t size = 5 * 1024 * 1024;
  RunCommand run;
  // The 5242880 is 5 * 1024 * 1024, far more than a pipe holds, so the child can only finish if
  // the runner reads while it still writes.
  EXPECT_EQ(run.Run(kRunAllPipes, kHelper, L"print 5242880 stderr tail exit 7"), 7);
  EXPECT_EQ(run.output, Pattern(size) + "tail");  // standard error shares the pipe

  std::wstring folder = Wide(log.folder()) + L"/";
  EXPECT_EQ(run.RunToFile(kHelper, L"print 5242880 exit 0", folder, L"out.txt", kRunAllPipes, kRunNoTimeout), 0);
  // The same object held the output of the run before; a run into a file must clear it.
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(ReadWholeFile(log.folder() / "out.txt"), Pattern(size));

  EXPECT_EQ(log.Count("Process exited normally\r\n"), 2u);
  // A non-zero exit code is also reported as a failure of the run.
  EXPECT_EQ(log.Count("Failed to create and/or run a child process (CreateChildProcess) (error=0x00000000, result=7) \r\n"),
            1u);
}

// The tool runs: input from the runner's pipe, standard output and standard error in one stream, in
// the order the child wrote them.
TEST(RunCommandTest, ToolRunsShareOnePipeForOutputAndErrors) {
  testbed::LogCapture log;
  RunCommand run;
  EXPECT_EQ(run.RunTool(kHelper, L"stderr first print 1000 stderr last stdin exit 3"), 3);
  EXPECT_EQ(run.output, "first" + Pattern(1000) + "last" + "read 0\n");

  const std::wstring folder = Wide(log.folder()) + L"/";
  winsim::Event done(winsim::Event::ResetMode::kManual, false);
  int result = -1;
  EXPECT_EQ(run.RunToolToFile(kHelper, L"stderr first print 1000 exit 0", folder, L"tool.list", &result, &done, nullptr),
            0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(done.Wait(0), winsim::kWaitObject0);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(ReadWholeFile(log.folder() / "tool.list"), "first" + Pattern(1000));

  // A stop event already set ends the child at once.
  winsim::Event stop(winsim::Event::ResetMode::kManual, true);
  // The event is manual-reset and still set from the run before; without this the last wait would
  // succeed even if the stopped run never signalled.
  done.Reset();
  EXPECT_EQ(run.RunToolToFile(kHelper, L"sleep 60000", folder, L"tool.list", &result, &done, &stop), 1);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(done.Wait(0), winsim::kWaitObject0);
}

TEST(RunCommandTest, TimeOutKillsChildAndGrandchildOnce) {
  testbed::LogCapture log;
  std::filesystem::path pidFile = log.folder() / "pids";
  RunCommand run;
  std::wstring folder = Wide(log.folder()) + L"/";
  // The helper leaves two pids in the file, its own and the grandchild's. Ending only the direct
  // child would leave the grandchild sleeping for a minute.
  int result = run.RunToFile(kHelper, L"grandchild " + Wide(pidFile) + L" sleep 60000", folder, L"out.txt",
                             kRunAllPipes, 1);
  EXPECT_EQ(result, 1);
  pid_t child = 0, grandchild = 0;
  std::ifstream(pidFile) >> child >> grandchild;
  // A pid left at 0 by a missing file must stop the test here: there is no /proc/0, so ProcessGone
  // would call it ended and the checks below would prove nothing.
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(GoneWithin(child, 2s));
  EXPECT_TRUE(GoneWithin(grandchild, 2s));
  EXPECT_EQ(log.Count("WaitForSingleObject aborted after "), 1u);
  EXPECT_EQ(log.Count(" seconds in CreateChildProcess with 258 (0x00000000) \r\n"), 1u);
  EXPECT_EQ(log.Count("An interrupt signal"), 0u);
}

// The time limit runs on the process clock: under a manual clock the child is ended once the clock
// has passed the limit, after next to no real time.
TEST(RunCommandTest, TimeLimitRunsOnTheProcessClock) {
  testbed::LogCapture log;
  winsim::ManualClock clock;
  RunCommand run;
  std::wstring folder = Wide(log.folder()) + L"/";
  // Declared after the clock and the runner so that it is destroyed before them: the destructor of
  // a future from std::async waits for the task, which still uses the runner.
  std::future<int> result = std::async(std::launch::async, [&] {
    return run.RunToFile(kHelper, L"sleep 60000", folder, L"out.txt", kRunAllPipes, 2);
  });
  // Each pass of the runner's wait is one step of the clock: 60 of 50 ms pass the limit.
  for (int step = 0; step < 1000 && result.wait_for(0s) != std::future_status::ready; ++step)
    clock.AdvanceToNextDeadline(1, 100ms);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << "the limit did not follow the clock";
  EXPECT_EQ(result.get(), 1);
  // The log gives the time that passed, not the limit: 60 steps of 50 ms make 3 seconds for a
  // limit of 2.
  EXPECT_EQ(log.Count("WaitForSingleObject aborted after 3 seconds in CreateChildProcess with 258 (0x00000000) \r\n"),
            1u);
}

TEST(RunCommandTest, StopEventKillsTheChildAndSignalsDone) {
  testbed::LogCapture log;
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  winsim::Event done(winsim::Event::ResetMode::kManual, false);
  int result = -1;
  RunCommand run;
  std::thread worker([&] { run.RunAndSignal(kHelper, L"sleep 60000", &result, &done, &stop, kRunAllPipes); });
  // Gives the worker time to start the child, because the log line counted below belongs to a stop
  // that meets a running process.
  std::this_thread::sleep_for(200ms);
  stop.Set();
  EXPECT_EQ(done.Wait(20000), winsim::kWaitObject0);
  worker.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(log.Count("An interrupt signal was sent to running process \r\n"), 1u);
  EXPECT_EQ(stop.Wait(0), winsim::kWaitObject0);  // only waited for, never reset
}

// Each case lets one window station call fail. A started child would write the pid file, so its
// absence proves that none ran, and the process must be back on an open WinSta0 even when the
// private station had already been created.
TEST(RunCommandTest, FailuresBeforeTheStartGiveOneAndStartNoChild) {
  testbed::LogCapture log;
  struct Case {
    stations::Step step;
    winsim::WinError error;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {stations::Step::kCreateStation, 5, 1,
       "`anonymous-namespace'::callCreateWindowStation: CreateWindowStation failed. (0x00000005)\r\n"},
      {stations::Step::kSetStation, 6, 1,
       "`anonymous-namespace'::callSetProcessWindowStation: SetProcessWindowStation failed. (0x00000006)\r\n"},
      {stations::Step::kCreateDesktop, 8, 1,
       "`anonymous-namespace'::callAnyCreateDesktop: CreateDesktop failed. (0x00000008)\r\n"},
      {stations::Step::kGetProcessStation, 5, 1, "Failed to create and/or run a child process"},
  };
  std::filesystem::path pidFile = log.folder() / "pids";
  for (const Case& c : cases) {
    stations::Reset();
    stations::ScriptFailure(c.step, c.error);
    // CreateDesktopEx is tried first, so it has to fail too before CreateDesktop is reached.
    if (c.step == stations::Step::kCreateDesktop) stations::ScriptFailure(stations::Step::kCreateDesktopEx, 1);
    RunCommand run;
    EXPECT_EQ(run.Run(kRunAllPipes, kHelper, L"grandchild " + Wide(pidFile)), c.result) << c.message;
    EXPECT_GE(log.Count(c.message), 1u) << c.message;
    EXPECT_FALSE(std::filesystem::exists(pidFile)) << c.message;
    EXPECT_EQ(stations::CurrentStationName(), L"WinSta0") << c.message;
    EXPECT_TRUE(stations::CurrentStationIsOpen()) << c.message;
  }

  stations::Reset();
  RunCommand run;
  EXPECT_EQ(run.Run(kRunAllPipes, L"/no/such/tool.exe", L"x"), 1);
  EXPECT_EQ(log.Count("PathFileExists returned false for /no/such/tool.exe in CreateChildProcess \r\n"), 1u);
  EXPECT_TRUE(stations::Journal().empty());  // no station for a missing program

  // The output file cannot be created in a folder that does not exist; the empty journal shows
  // that this is found out before a station is made.
  EXPECT_EQ(run.RunToFile(kHelper, L"", Wide(log.folder()) + L"/missing/", L"out.txt", kRunAllPipes, 5), 1);
  EXPECT_TRUE(stations::Journal().empty());
}

// A failed lookup of CreateDesktopEx (127 is the 0x7f in the log) does not fail the run, which
// goes on with CreateDesktop and still gives 0. The whole journal is compared, so an extra,
// missing or misplaced step fails the test.
TEST(RunCommandTest, DesktopFallsBackToTheDefaultHeap) {
  testbed::LogCapture log;
  stations::ScriptFailure(stations::Step::kCreateDesktopExLookup, 127);
  RunCommand run;
  EXPECT_EQ(run.Run(kRunAllPipes, kHelper, L"exit 0"), 0);
  EXPECT_EQ(log.Count("CreateDesktopEx not found. (0x0000007f)\r\n"), 1u);
  EXPECT_EQ(log.Count("Calling CreateDesktop with default heap size.\r\n"), 1u);
  // The release order: desktop, then the previous station back, then the private one closed.
  std::vector<std::string> expected = {"create VoduzoStation", "set VoduzoStation",
                                       "create desktop VoduzoStation\\VoduzoDesktop",
                                       "close desktop VoduzoStation\\VoduzoDesktop", "set WinSta0",
                                       "close VoduzoStation"};
  EXPECT_EQ(stations::Journal(), expected);
}

TEST(RunCommandTest, CommandLineIsTheFileNameAndTheArguments) {
  testbed::LogCapture log;
  struct Case {
    std::wstring program;
    std::wstring arguments;
    std::string output;
  };
  std::filesystem::path helper(CHILD_HELPER_PATH);
  const Case cases[] = {
      {kHelper, L"", "child_helper\n"},
      {kHelper, L"echo a b", "child_helper\necho\na\nb\n"},
      {kHelper, L" echo a", "child_helper\necho\na\n"},  // a leading blank gets no second one
      {kHelper, L"echo \"a b\" c\\\"d", "child_helper\necho\na b\nc\"d\n"},
      {L"child_helper", L"echo", "child_helper\necho\n"},  // no separator: the whole path is the first word
  };
  // The last case names the helper without a folder, so it is only found from the helper's own
  // directory.
  ASSERT_EQ(::chdir(helper.parent_path().c_str()), 0);
  for (const Case& c : cases) {
    RunCommand run;
    EXPECT_EQ(run.Run(kRunAllPipes, c.program, c.arguments), 0);
    EXPECT_EQ(run.output, c.output);
  }
  std::string path = helper.string();
  // The line end in the searched text matters: without it this text would also match the runs with
  // arguments, and "echo a" would match "echo a b".
  EXPECT_EQ(log.Count("Executing: " + path + " child_helper\r\n"), 1u);
  EXPECT_EQ(log.Count("Executing: " + path + " child_helper echo a b\r\n"), 1u);
  EXPECT_EQ(log.Count("Executing: " + path + " child_helper echo a\r\n"), 1u);
}

TEST(RunCommandTest, ChildGetsOnlyItsOwnEndsAndStdinEnds) {
  testbed::LogCapture log;
  // A descriptor of the service that is inheritable by the flags still must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  int result = -1;
  RunCommand run;
  std::thread watchdog([&] {
    if (stop.Wait(20000) != winsim::kWaitObject0) stop.Set();  // a hanging child is killed, not waited for
  });
  run.RunAndSignal(kHelper, L"fds stdin", &result, nullptr, &stop, kRunAllPipes);
  std::string output = run.output;
  // Wakes the watchdog after a normal run; otherwise the join would last its full 20 seconds.
  stop.Set();
  watchdog.join();
  ::close(leaky);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output, "fds 0\nread 0\n");
}

// The window station belongs to the whole process, so overlapping runs share one: the first
// creates it, and the last to end puts WinSta0 back and closes it.
TEST(RunCommandTest, ConcurrentRunsShareTheStationUntilTheLastEnds) {
  testbed::LogCapture log;
  int longResult = -1;
  std::thread longRun([&] {
    RunCommand run;
    // The 1500 ms let the short run start and end within this child's life. The third journal
    // entry, after the create and set of the station, is this run's desktop.
    longResult = run.Run(kRunAllPipes, kHelper, L"sleep 1500 exit 4");
  });
  // Wait until the long run's child is on its desktop.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (stations::Journal().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  RunCommand shortRun;
  EXPECT_EQ(shortRun.Run(kRunAllPipes, kHelper, L"exit 0"), 0);
  EXPECT_EQ(stations::CurrentStationName(), L"VoduzoStation");  // the long run still uses it
  EXPECT_TRUE(stations::CurrentStationIsOpen());
  longRun.join();
  EXPECT_EQ(longResult, 4);
  EXPECT_EQ(stations::CurrentStationName(), L"WinSta0");
  EXPECT_TRUE(stations::CurrentStationIsOpen());
  std::vector<std::string> journal = stations::Journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "create VoduzoStation"), 1);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "close VoduzoStation"), 1);
  EXPECT_EQ(journal.back(), "close VoduzoStation");
}

// Parts that are zero are dropped, but the blank after the larger unit stays, as in "2 minutes ";
// a total of zero still gives "0 seconds". Hours do not roll over into days: 90061 is 25 * 3600 +
// 60 + 1.
TEST(RunCommandTest, FormatDurationTable) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  for (const Case& c : {Case{0, "0 seconds"}, Case{59, "59 seconds"}, Case{65, "1 minutes 5 seconds"},
                        Case{120, "2 minutes "}, Case{3600, "1 hours "}, Case{3725, "1 hours 2 minutes 5 seconds"},
                        Case{90061, "25 hours 1 minutes 1 seconds"}}) {
    EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
  }
}

}  // namespace
