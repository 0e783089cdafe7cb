// SystrayConfig: whether Dezudov runs and its log level, read from the agent's rezeze.cfg and then
// from configs/config.toml beside the executable. Built once at start-up; reads the files at each
// call and keeps nothing else, so const use is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SystrayConfig {
 public:
  // `exeDir` is the executable's folder.
  explicit SystrayConfig(const std::filesystem::path& exeDir);

  // The value of the first line of `path` that holds `prefix`, trimmed; lines that are empty or
  // begin with '#' or '[' after trimming are skipped. Absent when the file cannot be read or no line
  // holds the prefix. The value is taken literally: quotes and trailing comments stay in it.
  static std::optional<std::string> Lookup(const std::filesystem::path& path, const std::string& prefix);

  // True when any file gives exactly "true".
  bool IsEnabled() const;
  // The name from the first file that has the key, even when it is empty.
  std::optional<std::string> GetLogLevel() const;

 private:
  using Entry = std::pair<std::filesystem::path, std::string>;  // file, key prefix
  std::vector<Entry> enabledFiles_;
  std::vector<Entry> logLevelFiles_;
};
