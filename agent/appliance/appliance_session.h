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

// startBackup through the guarded client: the backup's transfer server, or none after one line:
// raw "startBackup: InvalidOperation: %S \r\n" (its Why), raw "startBackup: TException: %S \r\n", or
// ERROR "startBackup: exception thrown: %S.\r\n" (also for an empty client).
std::optional<rezeze::VolumeTransferServer> StartBackupOnAppliance(const CSafeClient<BackupManagerClientEx>& client);

// Opens the backup on the appliance and gathers the data channel's settings: the transfer server's
// address and port (in local mode, registration mode 2, an address of exactly "0.0.0.0" is the
// management server's), the registration's certificates, mode, time-out and perm id, SOCKET_TIMEOUT,
// SINGLE_BIN_FILE (held and supported), USE_COMPRESSION (default on outside local mode),
// COMPRESSION_ALGORITHM and COMPRESSION_LEVEL. None when startBackup fails, or when the port is
// negative: then "Server could not allocate port" is appended to `reason` and ERROR "<reason> " is
// logged.
std::optional<TransferSettings> PrepareTransfer(const CSafeClient<BackupManagerClientEx>& client,
                                                Registrator& registrator, CApplianceFeatures& features,
                                                std::string& reason);
// The same for a command's session; none with the reason in `cause`.
std::optional<TransferSettings> PrepareTransfer(ApplianceSession& session, std::string* cause);
