#include "agent/cycle/agent_cycle.h"

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/crash_handler.h"
#include "common/logging/log_manager.h"

std::int32_t AgentMain(LocalCache::LocalCacheVerifier& /*verifier*/, const winsim::Event& /*stopRequest*/) {
  try {
    CLogManager& log = CLogManager::GetInstance();
    CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
    config.Load();
    log.SetVerbose(config.GetNonEmptyValueOr("VERBOSE_LOGGING", "true") == "true");
    if (config.GetValue(setting::kLegacyLogging) == "true") log.EnableFileLog();
    if (config.GetBoolOr("MINIDUMP_FULL", false)) {
      CCrashHandler::GetInstance().UseFullDumps();
      log.LogInfo(kLogToFile, L"Full dump enabled\r\n");
    } else {
      log.LogInfo(kLogToFile, L"Full dump disabled\r\n");
    }
    return kCycleNoWork;
  } catch (const std::exception&) {
    return 1;
  }
}

bool KorrMain(const winsim::Event& /*stopRequest*/) { return true; }
