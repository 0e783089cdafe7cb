// Dezudov's log in a test: SystrayLog installed on a file of a fresh temporary folder at trace level,
// read back after a flush. One per test case, made before the code under test logs.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tray/src/systray_log.h"

class TrayTestLog {
 public:
  TrayTestLog() : folder_("tray-log") { SystrayLog::Init(spdlog::level::trace, file(), 10485760); }

  std::filesystem::path file() const { return folder_.path() / "systray.log"; }
  std::string Text() const {
    spdlog::default_logger()->flush();
    return testbed::ReadAll(file());
  }
  std::size_t Count(std::string_view needle) const {
    const std::string text = Text();
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
      ++count;
    return count;
  }

 private:
  testbed::TempDir folder_;
};
