// make-test-pki <folder>: writes the standard test certificate set (see test_pki.h) into the folder.
#include <exception>
#include <string>
#include <vector>

#include "test_pki.h"
#include "winsim/cli/command_line.h"

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("make-test-pki",
                               "usage: make-test-pki <folder>\n"
                               "Writes the test certificate set (a CA, the server's and other certificates with\n"
                               "their keys) into the folder, made when missing. Exit code 0 when written, 1 on a\n"
                               "failure, 2 for a bad command line.\n");
  // The lambda borrows `tool`, which outlives the call, and its return value is the result for the
  // command.
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    if (args.size() != 1) return tool.BadCommandLine("one folder expected");
    // An empty argument is refused here too, and a folder name that starts with '-' needs "./" in
    // front.
    if (args[0].empty() || args[0][0] == '-') return tool.BadCommandLine("unknown option: " + args[0]);
    testbed::TestPki::Create(args[0]);  // throws with the cause
    // Reached only when the whole set was written, since Create throws on failure.
    return winsim::cli::kExitSuccess;
  });
}
