/*
 * Makes a folder with mkdtemp and deletes it through error-code overloads, so a file system error
 * at either end is not thrown.
 */
#include "winsim/files/scratch_folder.h"

#include <stdlib.h>

#include <system_error>

namespace winsim {

ScratchFolder::ScratchFolder(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  std::string pattern = (temp / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place, so `pattern` is the real name only after the call.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace winsim
