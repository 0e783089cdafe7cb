// A fresh machine root for one test: a temporary folder that WINSIM_ROOT names while the object
// lives; on destruction the service programs still running on it are ended, the previous value comes
// back and the folder is removed. One per test, made
// on the test's main thread before it starts other threads or processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "testbed/temp_dir/temp_dir.h"

namespace testbed {

class TempMachineRoot {
 public:
  TempMachineRoot();
  ~TempMachineRoot();
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  std::optional<std::string> previous_;
  TempDir folder_;
};

}  // namespace testbed
