// make-test-pki run as a child process in a folder of its own: an option is never taken for the
// folder to fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Every row gets a fresh temporary folder holding just the regular file "file", so anything else
// found there afterwards was made by the command.
TEST(MakeTestPkiCommand, OptionsAreNotFolders) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string firstErr;
    std::vector<std::string> left;  // the working folder's entries afterwards, besides "file"
  };
  const Row rows[] = {
      {"help", {"--help"}, 0, "", {}},
      {"short help", {"-h"}, 0, "", {}},
      {"unknown option", {"--force"}, 2, "make-test-pki: unknown option: --force", {}},
      {"no folder", {}, 2, "make-test-pki: one folder expected", {}},
      {"below a file", {"file/pki"}, 1, "make-test-pki: ", {}},
      {"written", {"pki"}, 0, "", {"pki"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testbed::TempDir dir("make-test-pki");
    testbed::WriteAll(dir.path() / "file", "x");
    // env -C changes the folder of the child alone, so the relative "pki" and "file/pki" resolve
    // inside the temporary folder; MAKE_TEST_PKI has to resolve from there too.
    std::vector<std::string> argv = {"env", "-C", dir.path().string(), MAKE_TEST_PKI};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const testbed::CommandResult r = testbed::RunProgram(argv);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    // Compares only as many characters as the row gives, so the "file/pki" row leaves the rest of
    // its message open. An empty firstErr matches anything here, hence the separate check for
    // silence below.
    EXPECT_EQ(r.err.substr(0, row.firstErr.size()), row.firstErr) << r.err;
    if (row.firstErr.empty()) {
      EXPECT_EQ(r.err, "");
    }
    if (!row.args.empty() && row.args[0][0] == '-' && row.exitCode == 0) {
      EXPECT_EQ(r.out.rfind("usage: make-test-pki <folder>\n", 0), 0u) << r.out;
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename() != "file") left.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so a row that expects more than one entry would need
    // sorting first.
    EXPECT_EQ(left, row.left);
    if (!row.left.empty()) {
      EXPECT_TRUE(fs::exists(dir.path() / "pki" / "ca.pem"));
    }
  }
}

}  // namespace
