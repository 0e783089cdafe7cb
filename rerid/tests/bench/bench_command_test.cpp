// Both benchmarks run as child processes: what their command lines take and refuse, the free-space
// check before anything is written, and the scratch data gone on every way out, an interruption too.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxMib = 1024 * 1024;

struct Bench {
  const char* name;
  const char* path;
};
const Bench kBenches[] = {{"rerid_store_bench", RERID_STORE_BENCH}, {"rerid_capi_bench", RERID_CAPI_BENCH}};

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(BenchCommand, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  for (const Bench& bench : kBenches) {
    testbed::TempDir dir("bench-cli");
    const std::string d = dir.path().string();
    const fs::path work = dir.path() / "work";
    fs::create_directory(work);
    testbed::WriteAll(dir.path() / "file", "x");
    // The largest size needs well over a TiB free: far more than this disk has, by so much that
    // the free space other processes make meanwhile cannot close the gap (no row on a larger disk).
    const bool tooLarge = fs::space(work).available / (1024 * 1024) < kMaxMib;

    struct Row {
      const char* name;
      std::vector<std::string> args;
      int exitCode;
      std::string first;  // the answering stream's first line starts so
    };
    const std::string w = work.string();
    const std::string prefix = std::string(bench.name) + ": ";
    std::vector<Row> rows = {
        {"help", {"--help"}, 0, std::string("usage: ") + bench.name + " [DIR] [MiB]"},
        {"short help", {"-h"}, 0, std::string("usage: ") + bench.name + " [DIR] [MiB]"},
        {"negative size", {w, "-5"}, 2, prefix + "not a size in MiB from 1 to 1048576: -5"},
        {"size text", {w, "abc"}, 2, prefix + "not a size in MiB from 1 to 1048576: abc"},
        {"zero", {w, "0"}, 2, prefix + "not a size in MiB from 1 to 1048576: 0"},
        {"above the bound", {w, "1048577"}, 2, prefix + "not a size in MiB from 1 to 1048576: 1048577"},
        {"a file as the folder", {d + "/file", "1"}, 2, prefix + "not a folder: " + d + "/file"},
        {"a missing folder", {d + "/none", "1"}, 2, prefix + "not a folder: " + d + "/none"},
        {"an option", {"--size", "1"}, 2, prefix + "unknown option: --size"},
        {"three arguments", {w, "1", "2"}, 2, prefix + "unexpected argument: 2"},
        {"a small run", {w, "1"}, 0, ""},
    };
    if (tooLarge) {
      rows.push_back({"more than the free space", {w, std::to_string(kMaxMib)}, 1,
                      prefix + std::to_string(kMaxMib) + " MiB need 1310784 MiB free in " + w + ", which has "});
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(bench.name) + ": " + row.name);
      std::vector<std::string> argv = {"env", "-C", d, bench.path};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      const testbed::CommandResult r = testbed::RunProgram(argv);
      EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
      const std::string& answer = row.exitCode == 0 ? r.out : r.err;
      EXPECT_EQ(answer.substr(0, row.first.size()), row.first) << answer;
      if (row.exitCode != 0) {
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      }
      // Nothing is left: no folder named after an option, no scratch data.
      EXPECT_EQ(Entries(work), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(dir.path() / "--help"));
    }
  }
}

TEST(BenchCommand, AnInterruptedRunRemovesItsScratchData) {
  for (const Bench& bench : kBenches) {
    SCOPED_TRACE(bench.name);
    testbed::TempDir dir("bench-int");
    const fs::path work = dir.path() / "work";
    fs::create_directory(work);
    if (fs::space(work).available < 2ull * 1024 * 1024 * 1024) GTEST_SKIP() << "needs 2 GiB free in " << work;
    const std::string err = (dir.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {bench.path, work.string(), "1024"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Once the scratch folder exists the run is writing (a GiB takes far longer than a look).
    for (int i = 0; i < 60000 && Entries(work).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(Entries(work).empty()) << "the run made no scratch folder";
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(testbed::ReadAll(err), std::string(bench.name) + ": interrupted; the scratch data was removed\n");
    EXPECT_EQ(Entries(work), std::vector<std::string>{});
  }
}

}  // namespace
