// A machine root for one test: a temporary folder (or a fixture's folder) that WINSIM_ROOT names while
// the object lives; on destruction the service programs still running on it are ended, the previous
// value comes back and a temporary folder is removed. Every test that points WINSIM_ROOT at a folder
// of its own in its process goes through it; nested objects end in reverse order. Made on the test's
// main thread before it starts other threads or processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "testbed/temp_dir/temp_dir.h"

namespace testbed {

class TempMachineRoot {
 public:
  // A fresh temporary folder, removed at the end.
  TempMachineRoot();
  // `folder`, a machine root a fixture built (made when missing); it stays when the object goes.
  explicit TempMachineRoot(std::filesystem::path folder);
  ~TempMachineRoot();
  TempMachineRoot(const TempMachineRoot&) = delete;
  TempMachineRoot& operator=(const TempMachineRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<std::string> previous_;
  std::optional<TempDir> folder_;
  std::filesystem::path path_;
};

}  // namespace testbed
