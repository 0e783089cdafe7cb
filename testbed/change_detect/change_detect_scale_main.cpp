// change-detect-scale SCRATCH [--keep] [FILES ...]: the change detection table of
// change_detect_scale.h on its own (volumes of 10,000, 100,000 and 1,000,000 files unless FILES are
// given), its volumes built below SCRATCH and removed after their passes unless --keep.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/change_detect/change_detect_scale.h"
#include "winsim/cli/command_line.h"

// Turns a scratch folder, an optional --keep and a list of volume sizes into one measurement run,
// then prints its table to standard output. Arguments are read in order: the first that does not
// start with a dash is the scratch folder and later ones are sizes, while --keep may stand
// anywhere. Measuring starts after the whole command line has been accepted, and an exception from
// it ends in tool.Fail with no table printed.
int main(int argc, char** argv) {
  const winsim::cli::Tool tool("change-detect-scale",
                               "usage: change-detect-scale SCRATCH [--keep] [FILES ...]\n"
                               "  Builds NTFS volumes of FILES files each (10000 100000 1000000 by default) below\n"
                               "  SCRATCH and prints the time and peak memory of the agent's change detection on them.\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    std::vector<std::uint64_t> sizes;
    std::filesystem::path scratch;
    bool keep = false;
    for (const std::string& a : args) {
      if (a == "--keep") {
        keep = true;
      } else if (a.starts_with("-")) {
        return tool.BadCommandLine("unknown option " + a);
      } else if (scratch.empty()) {
        scratch = std::filesystem::absolute(a);
      } else {
        // When stoull throws, used stays 0, so the one test below refuses plain text, overflow and
        // trailing characters alike: "10k" gives used 2 against a length of 3.
        std::size_t used = 0;
        unsigned long long n = 0;
        try {
          n = std::stoull(a, &used);
        } catch (const std::exception&) {
        }
        if (used != a.size() || n == 0) return tool.BadCommandLine("not a number of files: " + a);
        sizes.push_back(n);
      }
    }
    if (scratch.empty()) return tool.BadCommandLine("a SCRATCH folder is wanted");
    if (sizes.empty()) sizes.assign(std::begin(testbed::kChangeDetectionSizes), std::end(testbed::kChangeDetectionSizes));
    try {
      std::fputs(testbed::ChangeDetectionTable(testbed::MeasureChangeDetectionScale(scratch, sizes, keep)).c_str(), stdout);
    } catch (const std::exception& e) {
      return tool.Fail(e.what());
    }
    return winsim::cli::kExitSuccess;
  });
}
