// RUN_ANALYSIS_TOOL with the analysis tool stand-in started as a real child process in a working
// folder of the test's own, with a temporary folder of the test's own.
#include "management/handlers/analysis_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/analysis_tool/fake_analysis_tool.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kArchive = "PK\x03\x04-results-archive";
const std::string kRunLog = "analysis started\r\nanalysis done\r\n";

// True once `pid` has ended (gone, or a zombie waiting for whoever reaps it).
bool HasEnded(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool EndsSoon(long pid) {
  for (int i = 0; i < 500 && !HasEnded(pid); ++i) ::usleep(10'000);
  return HasEnded(pid);
}

class AnalysisToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
    UseWorkingFolder("work");
  }
  void TearDown() override { SetAnalysisLineHookForTesting(nullptr); }

  // Makes (a fresh) `name` below the test's folder the working folder.
  void UseWorkingFolder(const std::string& name) {
    work_ = top_.path() / name;
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::current_path(work_);
  }

  rezeze::WORK_ITEM Item(std::map<std::string, std::string> params = {}) {
    rezeze::WORK_ITEM item;
    item.job_type = rezeze::WorkItemType::RUN_ANALYSIS_TOOL;
    item.job_uuid = "job-1";
    item.params = std::move(params);
    return item;
  }

  testbed::LogCapture log_{kChannelManagement};
  testbed::TempDir top_{"analysis-test"};   // working folders and folders outside both roots
  testbed::TempDir temp_{"analysis-temp"};  // the system temporary folder of the run
  fs::path work_;
};

// The Part's join of the parameters, split again as Windows splits a command line; the tool started
// by its full path; the archive, the run log and the exit code come back; the folder is removed.
TEST_F(AnalysisToolTest, ParametersReachTheToolAndItsResultsComeBack) {
  testbed::InstallFakeAnalysisTool(work_, R"({"exit_code": 7})");
  rezeze::WORK_ITEM_RESULT result;
  const std::int32_t code =
      RunAnalysisTool(Item({{"--a", "x"}, {"--b", "y z"}, {"--c", "\"p q\""}}), result);

  EXPECT_EQ(code, 7);
  EXPECT_EQ(result.result_code, 7);
  const std::optional<testbed::FakeAnalysisToolRun> run = testbed::ReadFakeAnalysisToolRun(work_);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{"--a", "x", "--b", "y", "z", "--c", "p q"}));
  EXPECT_EQ(fs::path(run->program), work_ / "razira-analysis-tool.exe");
  EXPECT_EQ(result.stream_data, kArchive);
  EXPECT_EQ(result.stream_length, static_cast<std::int64_t>(kArchive.size()));
  EXPECT_EQ(result.report, kRunLog + "AnalysisTool exit code is: 7.\r\n");
  EXPECT_TRUE(result.info_msg.empty());
  EXPECT_EQ(fs::path(run->folder).parent_path(), temp_.path());
  EXPECT_FALSE(fs::exists(run->folder));
  EXPECT_EQ(log_.Count("AnalysisTool: could not delete result folder."), 0u) << log_.Text();
}

TEST_F(AnalysisToolTest, WhatTheToolLeftOrSaidDecidesTheReport) {
  struct Row {
    const char* name;
    std::string options;
    std::int32_t code;
    std::string report;
    std::string stream;
    const char* logLine;
  };
  const std::string exit0 = "AnalysisTool exit code is: 0.\r\n";
  const std::vector<Row> rows = {
      {"only the partial archive", R"({"files": {"a_mp.zip": "x", "Analysis-Run.txt": "log"}})", 0,
       "log" + exit0 + "Zip file output was not found.\r\n", "",
       "   ERROR: AnalysisTool: Could not find zip file for transfer. \r\n"},
      {"no run log", R"({"files": {"b.zip": "zip"}})", 0, exit0 + "analysis-run.txt file output was not found.\r\n",
       "zip", "   ERROR: AnalysisTool: Could not find analysis-run.txt file for transfer. \r\n"},
      {"names in another case", R"({"files": {"R.ZIP": "zip", "analysis-run.TXT": "log"}, "exit_code": 3})", 3,
       "log" + std::string("AnalysisTool exit code is: 3.\r\n"), "zip", nullptr},
      {"the phrase ends the output", R"({"line": "Using work folder", "finish": false})", 2, "", "",
       "   ERROR: No working directory in AnalysisTool analysis log.\r\n"},
      {"the line ends before a blank", R"({"line": "Using work folder\r\n"})", 2, "", "",
       "   ERROR: No working directory in AnalysisTool analysis log.\r\n"},
      {"no phrase", R"({"line": "working somewhere\r\n"})", 2, "", "",
       "   ERROR: AnalysisTool analysis log is corrupted.\r\n"},
      {"a folder that does not exist", R"({"line": "Using work folder \"/nonexistent/analysis\"\r\n"})", 2, "", "",
       "   ERROR: AnalysisTool results folder not found.\r\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseWorkingFolder("row" + std::to_string(n++));
    testbed::InstallFakeAnalysisTool(work_, row.options);
    rezeze::WORK_ITEM_RESULT result;
    EXPECT_EQ(RunAnalysisTool(Item(), result), row.code);
    EXPECT_EQ(result.result_code, row.code);
    EXPECT_EQ(result.report, row.report);
    EXPECT_EQ(result.stream_data, row.stream);
    EXPECT_EQ(result.stream_length, static_cast<std::int64_t>(row.stream.size()));
    if (row.logLine) {
      EXPECT_GE(log_.Count(row.logLine), 1u) << log_.Text();
    }
  }
}

TEST_F(AnalysisToolTest, AMissingToolGivesTwoAndAnEmptyReport) {
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(RunAnalysisTool(Item({{"--a", "x"}}), result), 2);
  EXPECT_TRUE(result.report.empty());
  EXPECT_TRUE(result.stream_data.empty());
  EXPECT_EQ(log_.Count("   ERROR: Analysis Tool executable was not found. \r\n"), 1u);
}

TEST_F(AnalysisToolTest, AnItemWithoutParametersStartsTheToolWithoutArguments) {
  testbed::InstallFakeAnalysisTool(work_);
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(RunAnalysisTool(Item(), result), 0);
  const std::optional<testbed::FakeAnalysisToolRun> run = testbed::ReadFakeAnalysisToolRun(work_);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->args.empty());
}

// Silence between two lines, and a tool that closed its output but goes on running, both end the
// tool with its children at the limit; the report is built from what the tool left.
TEST_F(AnalysisToolTest, SilencePastTheLimitEndsTheToolAndItsChildren) {
  const std::vector<std::string> rows = {R"({"silent_seconds": 120, "child_seconds": 120})",
                                         R"({"linger_seconds": 120, "child_seconds": 120})"};
  int n = 0;
  for (const std::string& options : rows) {
    SCOPED_TRACE(options);
    UseWorkingFolder("silent" + std::to_string(n++));
    testbed::InstallFakeAnalysisTool(work_, options);
    rezeze::WORK_ITEM_RESULT result;
    EXPECT_EQ(RunAnalysisTool(Item(), result, 5s), 1);  // far above the stand-in's start-up time
    EXPECT_EQ(result.report, kRunLog + "AnalysisTool exit code is: 1.\r\n");
    EXPECT_EQ(result.stream_data, kArchive);
    const std::optional<testbed::FakeAnalysisToolRun> run = testbed::ReadFakeAnalysisToolRun(work_);
    ASSERT_TRUE(run);
    EXPECT_TRUE(EndsSoon(run->pid));
    EXPECT_TRUE(EndsSoon(testbed::FakeAnalysisToolChild(work_)));
  }
  EXPECT_EQ(log_.Count("   ERROR: AnalysisTool execution process was terminated due to the achievement of a timeout. "
                       "\r\n"),
            2u);
}

// A failure while the output is read is the run's failure (1), never the tool's success.
TEST_F(AnalysisToolTest, AFailureDuringTheRunGivesOne) {
  testbed::InstallFakeAnalysisTool(work_, R"({"linger_seconds": 120})");
  int lines = 0;
  SetAnalysisLineHookForTesting([&](const std::string&) {
    if (++lines == 2) throw std::runtime_error("injected read failure");
  });
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(RunAnalysisTool(Item(), result), 1);
  EXPECT_EQ(result.report, kRunLog + "AnalysisTool exit code is: 1.\r\n");
  EXPECT_EQ(log_.Count("   ERROR: AnalysisTool execution failed. injected read failure \r\n"), 1u);
  const std::optional<testbed::FakeAnalysisToolRun> run = testbed::ReadFakeAnalysisToolRun(work_);
  ASSERT_TRUE(run);
  EXPECT_TRUE(EndsSoon(run->pid));

  // A program that cannot be started.
  const AnalysisToolRun failed = RunAnalysisToolProcess(work_ / "missing.exe", {"missing.exe", "--a"}, 1s);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(log_.Count("   ERROR: AnalysisTool execution failed. "), 2u);
}

// A folder the tool did not make for this run is never deleted: outside both roots, one that was
// there before the run, or a link to elsewhere. The results are sent all the same.
TEST_F(AnalysisToolTest, FoldersTheToolDidNotMakeAreKept) {
  const fs::path outside = log_.folder() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, temp_.path() / "link-to-outside");
  struct Row {
    const char* name;
    std::string folder;  // empty: the working folder's certs
  };
  const std::vector<Row> rows = {{"outside both roots", outside.string()},
                                 {"existed before the run", ""},
                                 {"a link out of the temporary folder", (temp_.path() / "link-to-outside").string()}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseWorkingFolder("kept" + std::to_string(n++));
    const std::string folder = row.folder.empty() ? (work_ / "certs").string() : row.folder;
    fs::create_directories(folder);
    testbed::WriteAll(fs::path(folder) / "keep.pem", "certificate");
    testbed::InstallFakeAnalysisTool(work_, R"({"folder": ")" + folder + R"("})");
    rezeze::WORK_ITEM_RESULT result;
    EXPECT_EQ(RunAnalysisTool(Item(), result), 0);
    EXPECT_EQ(result.stream_data, kArchive);
    EXPECT_EQ(result.report, kRunLog + "AnalysisTool exit code is: 0.\r\n");
    EXPECT_TRUE(fs::exists(fs::path(folder) / "keep.pem"));
    EXPECT_TRUE(fs::exists(fs::path(folder) / "b.zip"));
  }
  EXPECT_EQ(log_.Count("   ERROR: AnalysisTool: could not delete result folder. \r\n"), rows.size());
}

}  // namespace
