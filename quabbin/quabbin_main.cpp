// Quabbin.exe: lists the files other processes hold open for writing (see open_file_lister.h).
#include "common/service/command_line.h"
#include "quabbin/open_file_lister.h"
#include "winsim/cli/command_line.h"

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("Quabbin", ToTextMode(UsageText(argc > 0 ? argv[0] : "")));
  return tool.Main(argc, argv, [&](const std::vector<std::string>&) {
    WideArguments wide(argc, argv);
    return RunOpenFileLister(wide.argc(), wide.argv());
  });
}
