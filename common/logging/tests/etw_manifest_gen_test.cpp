// etw_manifest_gen run as a child process in a folder of its own, one row per command line.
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

// Each row gets a fresh folder holding an empty subfolder and a one-byte file, so the path errors
// come from real obstacles and a leftover of one row can't affect another.
TEST(EtwManifestGenTest, HelpBadArgumentsAndUnwritablePaths) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "@DIR" stands for the working folder
    int exitCode;
    std::string firstErr;
  };
  const Row rows[] = {
      {"help", {"--help"}, 0, ""},
      {"short help", {"-h"}, 0, ""},
      {"unknown option", {"--output"}, 2, "etw_manifest_gen: unknown option: --output"},
      {"two files", {"a.man", "b.man"}, 2, "etw_manifest_gen: more than one output file"},
      {"a folder", {"@DIR/folder"}, 1, "etw_manifest_gen: cannot write @DIR/folder: Is a directory"},
      {"below a file", {"@DIR/file/x.man"}, 1, "etw_manifest_gen: cannot write @DIR/file/x.man: Not a directory"},
      {"missing folder", {"@DIR/none/x.man"}, 1,
       "etw_manifest_gen: cannot write @DIR/none/x.man: No such file or directory"},
      {"written", {"@DIR/out.man"}, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testbed::TempDir dir("etw-manifest-gen");
    fs::create_directory(dir.path() / "folder");
    testbed::WriteAll(dir.path() / "file", "x");
    auto expand = [&](std::string text) {
      // Just the first @DIR in a text is replaced, which is enough as no row uses it twice in one
      // string.
      if (size_t at = text.find("@DIR"); at != std::string::npos) text.replace(at, 4, dir.path().string());
      return text;
    };
    // env -C moves the child into the row's folder before the program starts, so a relative output
    // name such as a.man, or a file named --output, would show up in the listing below.
    std::vector<std::string> argv = {"env", "-C", dir.path().string(), ETW_MANIFEST_GEN};
    for (const std::string& a : row.args) argv.push_back(expand(a));
    const testbed::CommandResult r = testbed::RunProgram(argv);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    const std::string firstErr = expand(row.firstErr);  // the first line of standard error starts so
    // With an empty firstErr the whole of standard error is compared, so rows that succeed must
    // write nothing there; otherwise only the leading characters count.
    EXPECT_EQ(r.err.substr(0, firstErr.empty() ? std::string::npos : firstErr.size()), firstErr);
    // Picks the two help rows: --output starts with a dash too but exits with 2.
    if (row.exitCode == 0 && row.args[0].rfind("-", 0) == 0) {
      EXPECT_EQ(r.out.rfind("usage: etw_manifest_gen", 0), 0u) << r.out;
    }
    // Nothing is left but what the row wrote: no file named after an option, no partial manifest.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        row.args[0] == "@DIR/out.man" ? std::vector<std::string>{"file", "folder", "out.man"}
                                      : std::vector<std::string>{"file", "folder"};
    EXPECT_EQ(left, expected);
    // Three entries are expected only for the row that writes out.man; the closing tag shows that
    // the manifest reached its end.
    if (left.size() == 3) {
      EXPECT_NE(testbed::ReadAll(dir.path() / "out.man").find("</instrumentationManifest>"), std::string::npos);
    }
  }
}

}  // namespace
