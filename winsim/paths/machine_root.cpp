/*
 * Builds each folder from the root read at the time of the call, so a changed environment variable
 * takes effect at once.
 */
#include "winsim/paths/machine_root.h"

#include <cctype>
#include <cstdlib>
#include <system_error>

namespace winsim {

std::filesystem::path MachineRoot() {
  const char* root = std::getenv(kMachineRootVariable);
  if (root != nullptr && root[0] != '\0') return std::filesystem::path(root);
  return std::filesystem::temp_directory_path() / "winsim-root";
}

// `sub` must be relative, since joining an absolute path would drop the root. A failed creation
// goes unreported.
std::filesystem::path StateDir(std::string_view sub) {
  std::filesystem::path dir = MachineRoot() / std::filesystem::path(sub);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path DriveFolder(char letter) {
  return MachineRoot() / "drives" / std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
}

}  // namespace winsim
