/*
 * Finds settings by scanning text files for a literal prefix, without parsing either file's
 * format. The constructor stores paths and prefixes, the agent's file first, and each query opens
 * the files anew through Lookup.
 */
#include "tray/src/systray_config.h"

#include <fstream>

#include "common/config/setting_names.h"
#include "common/util/text_helpers.h"

SystrayConfig::SystrayConfig(const std::filesystem::path& exeDir) {
  const std::filesystem::path agentConfig = exeDir / "rezeze.cfg";
  const std::filesystem::path trayConfig = exeDir / "configs" / "config.toml";
  // Spaces are part of a prefix: the second one matches "enable_systray = true" but not
  // "enable_systray=true".
  enabledFiles_ = {{agentConfig, std::string(setting::kEnableSystray) + "="}, {trayConfig, "enable_systray = "}};
  logLevelFiles_ = {{agentConfig, "SYSTRAY_LOG_LEVEL="}, {trayConfig, "systray_log_level = "}};
}

std::optional<std::string> SystrayConfig::Lookup(const std::filesystem::path& path, const std::string& prefix) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string line;
  while (std::getline(file, line)) {
    TrimString(line);
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    // The prefix may stand anywhere in the line, not just at its start.
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + prefix.size());
    TrimString(value);
    return value;
  }
  return std::nullopt;
}

bool SystrayConfig::IsEnabled() const {
  for (const auto& [path, prefix] : enabledFiles_) {
    // An absent value compares unequal to "true". A "false" in the first file does not end the
    // search, so the second can still enable the tray.
    if (Lookup(path, prefix) == "true") return true;
  }
  return false;
}

std::optional<std::string> SystrayConfig::GetLogLevel() const {
  for (const auto& [path, prefix] : logLevelFiles_) {
    if (std::optional<std::string> value = Lookup(path, prefix)) return value;
  }
  return std::nullopt;
}
