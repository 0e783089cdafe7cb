// The registered machine's session with its appliance as the commands that talk to it open one: the
// command's log, the connection with the registration check and the appliance's features, the
// dumps question and the data channel's settings for a backup's transfer server. A session belongs
// to the thread that opened it; its client serialises the appliance calls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/appliance/appliance_features.h"
#include "protocol/buffers/buffer_manager.h"
#include "protocol/connection/registrator.h"

// The log of a command that talks to the appliance: the agent's channel into rezeze.log beside the
// command, the transport library's diagnostics into it as warnings (so standard error carries only
// the command's own line). Gives " (details in <that log>)" for the command's failure lines.
std::string StartApplianceCommandLog();

// The registered machine's connection to its appliance, with the appliance's features.
struct ApplianceSession {
  std::string guid;
  std::unique_ptr<Registrator> registrator;
  CSafeClient<BackupManagerClientEx> client;
  CApplianceFeatures features;
};
// From rezeze.cfg: the GUID, the server, a connection, the registration check and the features.
// None with the reason in `cause` (a text fit for one terminal line).
std::optional<ApplianceSession> OpenApplianceSession(CConfigFile& config, std::string* cause);

// The appliance's answer to canTransferDumps; false when the call fails (logged).
bool CanTransferDumps(const CSafeClient<BackupManagerClientEx>& client);

// The data channel's settings: the transfer server startBackup names ("0.0.0.0" or none: the
// management server's address), the registration's certificates, time-out and perm id. None with the
// reason in `cause`.
std::optional<TransferSettings> PrepareTransfer(ApplianceSession& session, std::string* cause);
