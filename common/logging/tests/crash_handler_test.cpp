// Crash handler death tests: each fault is raised in a child process, whose sanitizers leave the fatal
// signals to the handler under test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/logging/crash_handler.h"
#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"

extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0";
}

namespace fs = std::filesystem;

namespace {

// A real invalid access that no optimiser may drop: a store to a page mapped without access, whose
// address the compiler cannot know to be invalid.
__attribute__((noinline)) void WriteToNoAccessPage() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  *static_cast<volatile int*>(page) = 1;
}

using testbed::ReadAll;

// "common_crash_test_crashdump_YYYY.MM.DD_hh.mm.ss.dmp": '#' stands for a digit in the shape.
bool MatchesDumpName(const std::string& name) {
  const std::string prefix = "common_crash_test_crashdump_";
  const std::string shape = "####.##.##_##.##.##.dmp";
  if (name.size() != prefix.size() + shape.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char c = name[prefix.size() + i];
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.emplace();
    dir_ = root_->path();
  }
  void TearDown() override { root_.reset(); }

  // In the child: the logger front (which installs the handler) with its file in the test folder.
  void StartAgentLogging() const {
    winsim::SetExecutableFolderForTesting(dir_.string());
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelAgent);
    log.EnableFileLog();
  }
  std::vector<fs::path> Dumps(const std::string& prefix = "common_crash_test_crashdump_") const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<testbed::TempMachineRoot> root_;  // the case's folder and machine root
  fs::path dir_;
};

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
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string dump = ReadAll(dumps[0]);
    EXPECT_EQ(dump.rfind("VODUZO-CRASHDUMP 1\ntype: 0x0000000000000000 normal\n", 0), 0u);
    EXPECT_NE(dump.find(c.signal), std::string::npos);
    EXPECT_NE(dump.find("backtrace:"), std::string::npos);
    std::string log = ReadAll(dir_ / "rezeze.log");
    EXPECT_NE(log.find("ERROR: Application crashed! CurrentThread:"), std::string::npos);
    EXPECT_NE(log.find("INFO: Normal dump created at " + dumps[0].string() + "\r\n"), std::string::npos);
  }
}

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
  EXPECT_EQ(log.find("Normal dump created at"), log.rfind("Normal dump created at"));
}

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

}  // namespace
