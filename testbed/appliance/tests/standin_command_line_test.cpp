// appliance-standin's command line, run as a child process bounded by timeout(1): every row ends at
// once, without listening, and leaves no ports file or partial file behind.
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

// Each row runs the real program in a fresh folder and checks four things: the exit code, the
// start of standard error, standard output and the files left behind.
TEST(StandInCommandLine, RefusedArgumentsEndAtOnceAndLeaveNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "@DIR" stands for the row's folder
    int exitCode;
    std::string firstErr;
  };
  // The expected codes split the refusals: 2 for arguments that are wrong in themselves, 1 for
  // well-formed ones that cannot be carried out, such as a script path that is a folder.
  const Row rows[] = {
      {"help", {"--help"}, 0, ""},
      {"unknown option", {"--state-dir", "@DIR/state", "--port", "1"}, 2, "appliance-standin: unknown option: --port"},
      {"missing value", {"--state-dir"}, 2, "appliance-standin: --state-dir needs a value"},
      {"no state folder", {"--script", "@DIR/script"}, 2, "appliance-standin: --state-dir is required"},
      {"script is a folder", {"--state-dir", "@DIR/state", "--script", "@DIR/folder"}, 1,
       "appliance-standin: the script @DIR/folder is a folder"},
      {"ports file is a folder", {"--state-dir", "@DIR/state", "--ports-file", "@DIR/folder"}, 1,
       "appliance-standin: the ports file @DIR/folder is a folder"},
      {"ports file in a missing folder", {"--state-dir", "@DIR/state", "--ports-file", "@DIR/none/ports"}, 1,
       "appliance-standin: cannot write the ports file @DIR/none/ports.partial: No such file or directory"},
      {"ports file below a file", {"--state-dir", "@DIR/state", "--ports-file", "@DIR/file/ports"}, 1,
       "appliance-standin: cannot write the ports file @DIR/file/ports.partial: Not a directory"},
      {"send without a directive", {"--send", "@DIR/state"}, 2,
       "appliance-standin: --send needs a state folder and a directive"},
      {"send with no stand-in serving", {"--send", "@DIR/folder", "job", "FULL_BACKUP"}, 1,
       "appliance-standin: control channel: no stand-in listens on @DIR/folder/control: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testbed::TempDir dir("standin-cli");
    fs::create_directory(dir.path() / "folder");
    testbed::WriteAll(dir.path() / "file", "x");
    auto expand = [&](std::string text) {
      // Only the first "@DIR" is replaced, which is enough while no argument or message in the
      // table holds it twice.
      if (size_t at = text.find("@DIR"); at != std::string::npos) text.replace(at, 4, dir.path().string());
      return text;
    };
    // timeout(1) ends a run that hangs after 60 seconds and itself returns 124, a code no row
    // expects.
    std::vector<std::string> argv = {"timeout", "60", APPLIANCE_STANDIN};
    for (const std::string& a : row.args) argv.push_back(expand(a));
    const testbed::CommandResult r = testbed::RunProgram(argv);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;  // 124 when it went on to listen
    const std::string firstErr = expand(row.firstErr);  // the first line of standard error starts so
    // An empty expectation compares the whole of standard error, so the help row passes only when
    // nothing was written there.
    EXPECT_EQ(r.err.substr(0, firstErr.empty() ? std::string::npos : firstErr.size()), firstErr);
    if (row.exitCode == 0) {
      EXPECT_EQ(r.out.rfind("usage: appliance-standin", 0), 0u) << r.out;
    }
    else EXPECT_EQ(r.out, "");  // no ports were printed
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      left.push_back(fs::relative(entry.path(), dir.path()).string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    // The state folder counts as well: several rows name @DIR/state, and a refused run must not
    // have created it.
    EXPECT_EQ(left, (std::vector<std::string>{"file", "folder"}));
  }
}

}  // namespace
