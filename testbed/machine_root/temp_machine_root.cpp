#include "testbed/machine_root/temp_machine_root.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace testbed {

TempMachineRoot::TempMachineRoot() {
  if (const char* old = ::getenv("WINSIM_ROOT")) previous_ = old;
  std::string pattern = (std::filesystem::temp_directory_path() / "winsim-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::setenv("WINSIM_ROOT", path_.c_str(), 1);
}

TempMachineRoot::~TempMachineRoot() {
  if (previous_) ::setenv("WINSIM_ROOT", previous_->c_str(), 1);
  else ::unsetenv("WINSIM_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testbed
