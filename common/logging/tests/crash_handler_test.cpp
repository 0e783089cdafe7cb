// Crash handler death tests: each fault is raised in a child process, whose sanitizers leave the fatal
// signals to the handler under test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "common/logging/crash_handler.h"
#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"

// AddressSanitizer finds this function by its name at start-up; a build without it never calls it.
// Each handle_ switch at 0 keeps the sanitizer from installing its own handler for that signal,
// and detect_leaks=0 keeps a leak report at exit from changing a child's exit code.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0";
}

namespace fs = std::filesystem;

namespace {

// A real invalid access that no optimiser may drop: a store to a page mapped without access, whose
// address the compiler cannot know to be invalid.
__attribute__((noinline)) void WriteToNoAccessPage() {
  // The kernel answers the store with a genuine SIGSEGV, which the tests look for as "signal: 11".
  // A signal sent by kill would carry a sender instead of a fault address.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  *static_cast<volatile int*>(page) = 1;
}

using testbed::ReadAll;

extern "C" char** environ;

// Generous: a sound crash path takes milliseconds; one that hangs is stopped here.
constexpr std::chrono::seconds kChildTimeLimit{120};

// The wait status of `child`, or nullopt (the child killed) when it has not ended in time.
std::optional<int> WaitOrKill(pid_t child) {
  // The steady clock keeps the limit right even if the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll, repeated every 20 ms, because a blocking wait could not notice
    // the deadline. After the kill below, the blocking wait returns soon and reaps the child, so
    // no zombie stays behind.
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    // A failed wait also gives nullopt, so callers cannot tell it from a timeout.
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ExitedWithOne(const std::optional<int>& status) {
  // The exit code has a meaning only after WIFEXITED. A child that was killed by a signal or ran
  // out of time counts as false.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 1;
}

// `body` in a forked child that writes one byte to `ready` when it may be signalled; the child ends
// with 99 should `body` return.
pid_t ForkChild(const std::function<void(int ready)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    body(fds[1]);
    // _exit skips the exit handlers and stream flushes that the child inherited from the test
    // process.
    _exit(99);
  }
  ::close(fds[1]);
  char byte;
  // The parent has closed its own write end by now. If the child dies before it writes, the read
  // therefore meets end of file and returns 0; with that end still open it would block for ever.
  if (child > 0 && ::read(fds[0], &byte, 1) != 1) {
    ::close(fds[0]);
    return child;  // it ended before it was ready; the wait shows how
  }
  ::close(fds[0]);
  return child;
}

// The dump name of the local time `t`, as the handler makes it for this test program.
std::string DumpNameAt(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char name[96];
  // The precision in %2.2d pads with zeros, so March is "03" and names sort by time. The name
  // takes 28 + 19 + 4 = 51 characters, well inside the buffer.
  std::snprintf(name, sizeof name, "common_crash_test_crashdump_%d.%2.2d.%2.2d_%2.2d.%2.2d.%2.2d.dmp",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return name;
}

// The time of a dump name's stamp.
time_t DumpTime(const std::string& name) {
  struct tm local{};
  // "_crashdump_" has 11 characters, so the scan starts at the first digit of the year. %d reads
  // "08" as decimal 8; %i would take the leading zero for octal.
  std::sscanf(name.c_str() + name.find("_crashdump_") + 11, "%d.%d.%d_%d.%d.%d", &local.tm_year, &local.tm_mon,
              &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec);
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // -1 lets mktime work out whether daylight saving time applies. The result is a plain time_t, so
  // adding seconds to it carries over into minutes, hours and days before DumpNameAt formats it
  // again.
  local.tm_isdst = -1;
  return mktime(&local);
}

// "common_crash_test_crashdump_YYYY.MM.DD_hh.mm.ss.dmp": '#' stands for a digit in the shape.
bool MatchesDumpName(const std::string& name) {
  const std::string prefix = "common_crash_test_crashdump_";
  const std::string shape = "####.##.##_##.##.##.dmp";
  // The length check keeps the index below within the name. It also turns away a name with a "_01"
  // suffix, which is three characters longer.
  if (name.size() != prefix.size() + shape.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = name[prefix.size() + i];
    // isdigit is undefined for negative values, hence the cast. Only the shape is checked: a month
    // of 99 would pass.
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

// The test process starts no logging itself. Children do, so each begins with a handler and log
// manager not yet set up, and what they leave in the case's folder is all that the parent
// examines.
class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.emplace();
    dir_ = root_->path();
  }
  void TearDown() override { root_.reset(); }

  // In the child: the logger front (which installs the handler) with its file in the test folder.
  void StartAgentLogging() const {
    // The folder has to be set before file logging is enabled, because the log's name is built
    // from the executable's path when the file is opened.
    winsim::SetExecutableFolderForTesting(dir_.string());
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelAgent);
    log.EnableFileLog();
  }
  std::vector<fs::path> Dumps(const std::string& prefix = "common_crash_test_crashdump_") const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    // Directory order is unspecified. Sorting by path puts the oldest stamp first, and tests rely
    // on that when they index the result. Folders whose names match are returned too.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<testbed::TempMachineRoot> root_;  // the case's folder and machine root
  fs::path dir_;
};

// Each case runs in a child of its own, since the handler ends the process. The signal numbers are
// those of Linux; std::terminate is recognised by its origin line instead of a number.
TEST_F(CrashHandlerTest, EveryFatalFaultLeavesOneOwnerOnlyDumpAndExitCodeOne) {
  const struct {
    const char* name;
    void (*fault)();
    const char* signal;
  } cases[] = {
      {"invalid access", &WriteToNoAccessPage, "signal: 11"},
      {"bus error", [] { raise(SIGBUS); }, "signal: 7"},
      {"illegal instruction", [] { raise(SIGILL); }, "signal: 4"},
      {"arithmetic fault", [] { raise(SIGFPE); }, "signal: 8"},
      {"std::terminate", [] { std::terminate(); }, "origin: std::terminate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case would spoil the count of one dump, and its log lines could
    // satisfy the searches below.
    for (const auto& d : Dumps()) fs::remove(d);
    fs::remove(dir_ / "rezeze.log");
    EXPECT_EXIT(
        {
          StartAgentLogging();
          c.fault();
        },
        ::testing::ExitedWithCode(1), "");
    std::vector<fs::path> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(MatchesDumpName(dumps[0].filename().string())) << dumps[0].filename();
    struct stat st;
    ASSERT_EQ(stat(dumps[0].c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string dump = ReadAll(dumps[0]);
    // rfind with position 0 can match only at the start, so this asks whether the dump begins with
    // the header.
    EXPECT_EQ(dump.rfind("VODUZO-CRASHDUMP 1\ntype: 0x0000000000000000 normal\n", 0), 0u);
    EXPECT_NE(dump.find(c.signal), std::string::npos);
    EXPECT_NE(dump.find("backtrace:"), std::string::npos);
    std::string log = ReadAll(dir_ / "rezeze.log");
    EXPECT_NE(log.find("ERROR: Application crashed! CurrentThread:"), std::string::npos);
    EXPECT_NE(log.find("INFO: Normal dump created at " + dumps[0].string() + "\r\n"), std::string::npos);
  }
}

// Six old dumps and the new one make seven, so the two oldest, days 1 and 2, must go. Days 3 to 6
// then fill names[0] to names[3] and the new dump is last. The other program's file is older than
// all of these dumps but has a different prefix, so it must survive.
TEST_F(CrashHandlerTest, RetentionKeepsTheNewestFiveAndOtherProgramsDumps) {
  for (int day = 1; day <= 6; ++day)
    std::ofstream(dir_ / ("common_crash_test_crashdump_2020.01.0" + std::to_string(day) + "_00.00.00.dmp")) << day;
  std::ofstream(dir_ / "other.exe_crashdump_2019.01.01_00.00.00.dmp") << "other";
  fs::create_directory(dir_ / "common_crash_test_crashdump_2000.01.01_00.00.00.dmp");  // a folder, not a dump
  EXPECT_EXIT(
      {
        StartAgentLogging();
        WriteToNoAccessPage();
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<fs::path> dumps = Dumps();
  std::vector<std::string> names;
  for (const auto& d : dumps)
    if (!fs::is_directory(d)) names.push_back(d.filename().string());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "common_crash_test_crashdump_2020.01.03_00.00.00.dmp");
  EXPECT_EQ(names[3], "common_crash_test_crashdump_2020.01.06_00.00.00.dmp");
  EXPECT_TRUE(fs::exists(dir_ / "other.exe_crashdump_2019.01.01_00.00.00.dmp"));
}

// The barrier releases both threads together, so the second fault can arrive while the first is
// still being handled. The joins do not complete; the handler ends the process first.
TEST_F(CrashHandlerTest, TwoThreadsCrashingAtOnceMakeOneDump) {
  EXPECT_EXIT(
      {
        StartAgentLogging();
        std::barrier start(2);
        std::thread a([&] {
          start.arrive_and_wait();
          WriteToNoAccessPage();
        });
        std::thread b([&] {
          start.arrive_and_wait();
          WriteToNoAccessPage();
        });
        a.join();
        b.join();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Dumps().size(), 1u);
  std::string log = ReadAll(dir_ / "rezeze.log");
  // Equal first and last positions mean that the line occurs at most once. They would also be
  // equal if it were missing, but the count above shows that a dump was made.
  EXPECT_EQ(log.find("Normal dump created at"), log.rfind("Normal dump created at"));
}

// The variable is set inside the child before logging starts, so the handler sees it from its
// installation on, while the test process keeps its own environment.
TEST_F(CrashHandlerTest, WithoutTheDumpLibraryTheCrashIsLoggedAndStillExitsOne) {
  EXPECT_EXIT(
      {
        setenv("WINSIM_DUMP_LIBRARY", "unavailable", 1);
        StartAgentLogging();
        WriteToNoAccessPage();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(Dumps().empty());
  EXPECT_NE(ReadAll(dir_ / "rezeze.log").find("WARN: Cannot create the normal dump, error: 126\r\n"),
            std::string::npos);
}

// UseFullDumps is called twice to show that repeating it changes nothing: there is still one dump,
// of the full type, and the log has no line about a normal one.
TEST_F(CrashHandlerTest, FullDumpsAddTheMemoryMap) {
  EXPECT_EXIT(
      {
        StartAgentLogging();
        CCrashHandler::GetInstance().UseFullDumps();
        CCrashHandler::GetInstance().UseFullDumps();
        WriteToNoAccessPage();
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = ReadAll(dumps[0]);
  EXPECT_NE(dump.find("type: 0x000000000007ffff full\n"), std::string::npos);
  EXPECT_NE(dump.find("memory map:\n"), std::string::npos);
  std::string log = ReadAll(dir_ / "rezeze.log");
  EXPECT_NE(log.find("INFO: Full dump created at " + dumps[0].string()), std::string::npos);
  EXPECT_EQ(log.find("Normal dump"), std::string::npos);
}

// The child is a program of its own because it replaces the allocator for its whole process. It is
// started with posix_spawn and awaited with a time limit, since EXPECT_EXIT has none and would
// hang together with a blocked crash path.
TEST_F(CrashHandlerTest, ACrashWhileTheAllocatorIsLockedStillWritesTheDumpAndExits) {
  // The child parks a thread inside the allocator, holding the lock any allocation of the crash path
  // would wait for, and then faults on its main thread. Six older dumps make retention delete two.
  const std::string program = CRASH_ALLOCATOR_CHILD;
  const std::string prefix = fs::path(program).filename().string() + "_crashdump_";
  const struct {
    const char* mode;
    const char* type;
    const char* created;  // the log line of the dump, before its path
  } cases[] = {
      {"normal", "type: 0x0000000000000000 normal\n", "INFO: Normal dump created at "},
      {"full", "type: 0x000000000007ffff full\n", "INFO: Full dump created at "},
      {"console", "type: 0x0000000000000000 normal\n", "Normal dump created at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears everything, including the log and captured output of the previous mode, so each mode
    // is judged by its own files.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    for (int day = 1; day <= 6; ++day)
      std::ofstream(dir_ / (prefix + "2020.01.0" + std::to_string(day) + "_00.00.00.dmp")) << day;
    const std::string folder = dir_.string();
    const std::string out = (dir_ / "stdout.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file because console mode prints the crash lines there instead of
    // writing them to the agent's log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child insists on exactly two arguments, folder and mode, and exits with 2 otherwise. The
    // casts only satisfy the parameter type; posix_spawn does not modify the strings.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), const_cast<char*>(c.mode),
                    nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::optional<int> status = WaitOrKill(child);
    ASSERT_TRUE(status.has_value()) << "the crash path hung on the allocator's lock";
    EXPECT_TRUE(ExitedWithOne(status)) << "wait status " << *status;
    std::vector<fs::path> dumps = Dumps(prefix);
    // Six old dumps plus the new one, less the two that retention deletes. The new stamp is later
    // than 2020, so the new dump is dumps[4].
    ASSERT_EQ(dumps.size(), 5u);
    EXPECT_EQ(dumps[0].filename().string(), prefix + "2020.01.03_00.00.00.dmp");
    std::string dump = ReadAll(dumps[4]);
    EXPECT_NE(dump.find(c.type), std::string::npos) << dump;
    EXPECT_NE(dump.find("signal: 11"), std::string::npos);
    EXPECT_NE(dump.find("backtrace:"), std::string::npos);
    // The agent's log, or standard output in foreground mode.
    const bool console = std::string(c.mode) == "console";
    std::string log = ReadAll(console ? dir_ / "stdout.txt" : dir_ / "rezeze.log");
    // The console lines are searched for without the level, which is expected only in the log
    // file.
    EXPECT_NE(log.find(console ? "Application crashed! CurrentThread:" : "ERROR: Application crashed! CurrentThread:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.created + dumps[4].string() + "\r\n"), std::string::npos) << log;
  }
}

// A name that is already taken must lead to a new name, not to an overwritten dump. The first
// crash is a SIGBUS and the second a SIGSEGV, so the signal number in a dump tells which of them
// wrote it.
TEST_F(CrashHandlerTest, CrashesInTheSameSecondKeepEveryDump) {
  EXPECT_EXIT(
      {
        StartAgentLogging();
        raise(SIGBUS);
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<fs::path> first = Dumps();
  ASSERT_EQ(first.size(), 1u);
  const std::string firstName = first[0].filename().string();
  // Stand-ins hold the names of the next seconds, so the second crash meets a taken name even on a
  // machine slow enough to let the clock move on (and retention, with four files, deletes none).
  std::vector<std::string> taken{firstName};
  for (int later = 1; later <= 3; ++later) {
    taken.push_back(DumpNameAt(DumpTime(firstName) + later));
    std::ofstream(dir_ / taken.back()) << "stand-in";
  }
  EXPECT_EXIT(
      {
        StartAgentLogging();
        WriteToNoAccessPage();
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<fs::path> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 5u);
  EXPECT_NE(ReadAll(first[0]).find("signal: 7"), std::string::npos);
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(ReadAll(dir_ / taken[i]), "stand-in") << taken[i];
  std::optional<fs::path> second;
  for (const auto& d : dumps)
    if (std::find(taken.begin(), taken.end(), d.filename().string()) == taken.end()) second = d;
  ASSERT_TRUE(second.has_value());
  const std::string secondName = second->filename().string();
  ASSERT_GT(secondName.size(), 7u);
  // "_01.dmp" has 7 characters. Removing it and adding ".dmp" gives back the plain name, which
  // must be one of those taken.
  const std::string base = secondName.substr(0, secondName.size() - 7) + ".dmp";
  EXPECT_EQ(secondName.substr(secondName.size() - 7), "_01.dmp");
  EXPECT_NE(std::find(taken.begin(), taken.end(), base), taken.end()) << secondName;
  // Holds because '.' comes before '_' in ASCII. Retention by name would otherwise take the later
  // dump for the older one.
  EXPECT_LT(base, secondName);  // the later dump sorts after the one whose name it shares
  EXPECT_NE(ReadAll(*second).find("signal: 11"), std::string::npos);
  EXPECT_NE(ReadAll(dir_ / "rezeze.log").find("INFO: Normal dump created at " + second->string() + "\r\n"),
            std::string::npos);
}

// A signal from kill or sigqueue carries the sender's process and user id in its siginfo, where a
// real fault carries an address. Printing an address for a sent signal would show unrelated bytes.
TEST_F(CrashHandlerTest, ASignalSentByAnotherProcessNamesTheSenderInsteadOfAnAddress) {
  const struct {
    const char* name;
    int signal;
    bool queued;
  } cases[] = {
      {"kill SIGSEGV", SIGSEGV, false},
      {"kill SIGBUS", SIGBUS, false},
      {"sigqueue SIGFPE", SIGFPE, true},
  };
  // Built in the test process, which is the one that sends the signals, so getpid here is the pid
  // the child must report.
  const std::string sender =
      "sender pid: " + std::to_string(::getpid()) + "\nsender uid: " + std::to_string(::getuid()) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : Dumps()) fs::remove(d);
    pid_t child = ForkChild([&](int ready) {
      // Logging starts before the ready byte is written. A signal that arrived before the handler
      // was installed would kill the child by its default action.
      StartAgentLogging();
      (void)!::write(ready, "r", 1);
      for (;;) ::pause();
    });
    ASSERT_GT(child, 0);
    if (c.queued) {
      ASSERT_EQ(::sigqueue(child, c.signal, sigval{.sival_int = 7}), 0);
    } else {
      ASSERT_EQ(::kill(child, c.signal), 0);
    }
    EXPECT_TRUE(ExitedWithOne(WaitOrKill(child)));
    std::vector<fs::path> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    std::string dump = ReadAll(dumps[0]);
    // The " (" after the number keeps a longer number that starts with the same digits from
    // matching.
    EXPECT_NE(dump.find("signal: " + std::to_string(c.signal) + " ("), std::string::npos) << dump;
    EXPECT_NE(dump.find(sender), std::string::npos) << dump;
    EXPECT_EQ(dump.find("fault address:"), std::string::npos) << dump;
  }
}

}  // namespace
