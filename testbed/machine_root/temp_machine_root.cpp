/*
 * Points WINSIM_ROOT at a test's own folder for the object's life and puts the earlier value back
 * afterwards. Services are ended first, while the variable still names this root.
 */
#include "testbed/machine_root/temp_machine_root.h"

#include <stdlib.h>

#include <utility>

#include "winsim/scm/scm.h"

namespace testbed {

namespace {
std::optional<std::string> CurrentRoot() {
  const char* old = ::getenv("WINSIM_ROOT");
  return old ? std::optional<std::string>(old) : std::nullopt;
}
}  // namespace

TempMachineRoot::TempMachineRoot() : previous_(CurrentRoot()), folder_(std::in_place, "winsim-test") {
  path_ = folder_->path();
  ::setenv("WINSIM_ROOT", path_.c_str(), 1);
}

// folder_ stays empty here: the folder belongs to the caller.
TempMachineRoot::TempMachineRoot(std::filesystem::path folder) : previous_(CurrentRoot()), path_(std::move(folder)) {
  std::filesystem::create_directories(path_);
  ::setenv("WINSIM_ROOT", path_.c_str(), 1);
}

TempMachineRoot::~TempMachineRoot() {
  // A service a test started (also one that failed) ends with its machine.
  winsim::scm::EndServiceProcesses();
  // A variable that was unset is removed again, not left empty.
  if (previous_) ::setenv("WINSIM_ROOT", previous_->c_str(), 1);
  else ::unsetenv("WINSIM_ROOT");
}

}  // namespace testbed
