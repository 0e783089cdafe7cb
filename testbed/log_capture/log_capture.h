// Captures one log channel in a test (the agent's unless told otherwise): makes a temporary folder the
// executable's folder, selects the channel and turns the file log on, so every line lands in the
// channel's file there (<folder>/rezeze.log for the agent). One per test process (each gtest case runs
// in its own process), made before anything asks for the module folder. When no machine root is set,
// it also gives the process a fresh one for its life, so the logger's state never lands in the shared
// default root. Reading is safe while other threads log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging/new_logger.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"

namespace testbed {

class LogCapture {
 public:
  explicit LogCapture(int channel = kChannelAgent, bool verbose = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::filesystem::path& folder() const { return folder_.path(); }
  // The channel's log file in folder().
  const std::filesystem::path& file() const { return file_; }
  std::string Text() const;
  // How many times `needle` occurs in the log.
  std::size_t Count(std::string_view needle) const;

 private:
  std::optional<TempMachineRoot> root_;  // only when the test set none
  TempDir folder_;
  std::filesystem::path file_;
};

}  // namespace testbed
