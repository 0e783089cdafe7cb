// Prepares the simulated machine (WINSIM_ROOT) for a replay run through a Windows-form path: the
// machine root is emptied, then a folder is made (a drive root, or the folder standing for a share)
// and, for a share, its entry with the expected credentials is added to the share table.
// Usage: capi_replay_machine drive <folder>
//        capi_replay_machine share <folder> <\\server\share> <user> <password>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "winsim/shares/net_shares.h"

int main(int argc, char** argv) {
  const char* machine = std::getenv("WINSIM_ROOT");
  const std::string_view kind = argc > 1 ? argv[1] : "";
  if (!machine || !*machine || !((kind == "drive" && argc == 3) || (kind == "share" && argc == 6))) {
    std::fprintf(stderr, "usage (WINSIM_ROOT set): %s drive <folder> | share <folder> <unc> <user> <password>\n",
                 argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(machine, ec);
  std::filesystem::create_directories(argv[2], ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s: %s\n", argv[2], ec.message().c_str());
    return 1;
  }
  if (kind == "share") winsim::AddNetShare({argv[3], argv[2], std::string(argv[4]), std::string(argv[5]), {}});
  return 0;
}
