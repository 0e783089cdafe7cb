// The service status file as both sides read it: the agent's ServiceStatus loading what it finds
// (after a crash, or a file someone edited) and the tray's ParseStatusDocument and UpdateFromJson.
// Checked: what the agent loads it writes back in a form that loads to the same bytes, and the tray
// parses that form; a document that does not convert leaves the tray's record as after a Reset; nothing
// throws.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/status/service_status.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "tray/src/agent_status.h"
#include "tray/src/status_monitor.h"

namespace {

bool IsReset(const AgentStatus& status) {
  AgentStatus reset;
  reset.serviceState = status.serviceState;
  return status.agentVersion == reset.agentVersion && status.agentMode == reset.agentMode &&
         status.lastCompletedBackupTime == reset.lastCompletedBackupTime &&
         status.lastBackupSuccessTime == reset.lastBackupSuccessTime && status.backupStatus == reset.backupStatus &&
         status.backupProgress == reset.backupProgress && status.connection == reset.connection &&
         status.localCachePath == reset.localCachePath && status.localCacheUtilization == reset.localCacheUtilization &&
         status.localCacheState == reset.localCacheState && status.localCacheHealth == reset.localCacheHealth &&
         status.timeFrame == reset.timeFrame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = fuzz::ScratchFolder() / kServiceStatusFileName;
  testbed::WriteAll(path, text);
  const std::string written = ServiceStatus(path).Serialize();
  testbed::WriteAll(path, written);
  FUZZ_CHECK(ServiceStatus(path).Serialize() == written, "the agent's own status file loads back different");
  Json::Value document;
  FUZZ_CHECK(ParseStatusDocument(written, &document), "the tray cannot parse the agent's status file");

  AgentStatus status;
  status.agentVersion = "stale";
  if (ParseStatusDocument(text, &document) && !status.UpdateFromJson(document))
    FUZZ_CHECK(IsReset(status), "a document that does not convert left facts in the record");
  (void)status.LastBackupText();
  (void)status.LastSuccessfulBackupText();
  (void)status.SelectLogo([] { return true; });
  return 0;
}
