// The sysinfo command run as a child process from a folder of its own (its settings file lands
// there) on a machine root of its own; in the sanitized build a damaged record must be refused
// without a sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"

namespace {

namespace fs = std::filesystem;

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(SysinfoCommand, RecordAloneOnStandardOutputAndOneLineForEachFailure) {
  testbed::TempMachineRoot root;
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(SYSINFO, bin / "sysinfo");
  const std::string sysinfo = (bin / "sysinfo").string();
  const std::string dir = root.path().string();
  testbed::WriteAll(root.path() / "text", "rezeze: a text file, not a record\n");
  ASSERT_EQ(testbed::RunProgram({sysinfo, "--save", dir + "/saved"}).exitCode, 0);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string firstOut, firstErr;  // the first lines start so ("" for the stream: anything)
    std::string lastOut = {};        // and standard output ends with this
  };
  const Row rows[] = {
      {"help", {"--help"}, 0, "usage: sysinfo ", ""},
      {"unknown argument", {"--bogus"}, 2, "", "sysinfo: unknown argument: --bogus"},
      {"value missing", {"--old"}, 2, "", "sysinfo: --old needs a value"},
      {"missing old record", {"--old", dir + "/none"}, 1, "", "sysinfo: cannot read " + dir + "/none: No such file"},
      {"old record is a text", {"--old", dir + "/text"}, 1, "",
       "sysinfo: " + dir + "/text is not a protected-system record: invalid field type code 114"},
      {"record only", {}, 0, "ProtectedSystem(uuid=", ""},
      {"compared with the saved record", {"--old", dir + "/saved"}, 0, "ProtectedSystem(uuid=", "",
       "\nchange flags: 0x00\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {sysinfo};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const testbed::CommandResult r = testbed::RunProgram(argv);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    EXPECT_EQ(FirstLine(r.out).substr(0, row.firstOut.size()), row.firstOut) << r.out;
    EXPECT_EQ(FirstLine(r.err).substr(0, row.firstErr.size()), row.firstErr) << r.err;
    if (row.exitCode != 0) {
      EXPECT_EQ(r.out, "");
    }
    if (row.firstOut.rfind("ProtectedSystem(", 0) == 0) {
      // One record line (and the flags); the collection's log lines are on standard error.
      const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
      EXPECT_EQ(lines, row.lastOut.empty() ? 1u : 2u) << r.out;
      EXPECT_NE(r.err.find("Loading configuration from: "), std::string::npos) << r.err;
    }
    if (!row.lastOut.empty()) {
      ASSERT_GE(r.out.size(), row.lastOut.size());
      EXPECT_EQ(r.out.substr(r.out.size() - row.lastOut.size()), row.lastOut);
    }
  }
}

// The volumes the command finds on the ready machine "discovery" and its installation record, against
// the expectation file.
TEST(SysinfoCommand, DiscoveryMachineVolumesAndInstallationAsExpected) {
  testbed::TempMachineRoot root;
  testbed::InstallReadyMachine("discovery", root.path());
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(SYSINFO, bin / "sysinfo");
  testbed::WriteAll(bin / "rezeze.cfg", "[Config]\r\nIGNORE_MOUNT=H:\r\nLOCAL_CACHE_PATH=L:\\cache\r\n");
  const testbed::CommandResult r =
      testbed::RunProgram({(bin / "sysinfo").string(), "--machine-id", "d15c0a11-0000-4000-8000-000000000001"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The collection's files (boot-record dumps, flag files) stay in its scratch folder, which is gone.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bin)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"rezeze.cfg", "sysinfo"}));

  std::string err = r.err;  // the log lines end in CR LF
  err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
  std::vector<std::string> volumes, excluded, expectedVolumes, expectedExcluded;
  const std::string record = FirstLine(r.out);
  const std::regex volume(R"(\bVolume\(uuid=([^,]*),)");
  const std::regex excludedVolume(R"(ExcludedVolume\(uuid=([^,]*),[^)]*reason=([A-Za-z]+)\))");
  for (std::sregex_iterator it(record.begin(), record.end(), volume), end; it != end; ++it) {
    if (it->position() >= 8 && record.compare(it->position() - 8, 8, "Excluded") == 0) continue;
    volumes.push_back((*it)[1]);
  }
  for (std::sregex_iterator it(record.begin(), record.end(), excludedVolume), end; it != end; ++it) {
    excluded.push_back(std::string((*it)[1]) + " " + std::string((*it)[2]));
  }
  std::istringstream expected(testbed::ReadAll(SYSINFO_DISCOVERY_EXPECTED));
  for (std::string line; std::getline(expected, line);) {
    if (line.rfind("volume ", 0) == 0) expectedVolumes.push_back(line.substr(7));
    if (line.rfind("excluded ", 0) == 0) expectedExcluded.push_back(line.substr(9));
    if (line.rfind("log ", 0) == 0) {
      const std::string text = line.substr(4) + "\n";
      std::size_t n = 0;
      for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
      EXPECT_EQ(n, 1u) << line;
    }
  }
  EXPECT_EQ(volumes, expectedVolumes) << record;
  EXPECT_EQ(excluded, expectedExcluded) << record;
}

}  // namespace
