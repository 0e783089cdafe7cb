// The appliance stand-in's script file: one directive per line, '#' starts a comment line.
//
//   manager-port <n> | agent-port <n>       fixed ports (default: free ones; manager in 9090-10000)
//   endpoint-port <n>                       serve EndpointManager there (the system's port is 9079)
//   address <a>                             every listener's loopback address (default 127.0.0.1)
//   certificate server|self-signed|wrong-host   which test certificate the listeners present
//   certificate-files <cert.pem> <key.pem>  present these instead
//   journal <path>                          JSON lines of every call, secrets masked
//   uuid [<text>]                           getUuid's answer (nothing after it: the empty text)
//   passphrase <text> | perm-id <text> | params-json <text> | ping-answer <text>
//   transfer-host <address> | session-key <text>
//   registered <uuid> [<perm>]              isRegistered answers true for the pair
//   feature <id> <value> | no-features      getApplianceFeatures' map (default: ids 0-8 set to 1)
//   compression [<name>,<name>...]          getCompressionMethods' list (default zstd,zlib)
//   accept-perm <perm>                      authorize accepts only the listed perms
//   dirty <volumeId> [<offset> <length>]... get answers empty there (over the ranges of its get
//                                           positions when given) unless allow_dirty
//   digest-stream <volumeId>                get answers the volume's digest stream
//   unreachable <volumeId>                  get and punchMany close the connection
//   job <WorkMessageType> [key=value ...]   queued for getPendingJob
//   work-item <uuid> <WorkItemType> <job_uuid> [key=value ...]   queued for get_work_items of uuid
//   drop-after <n> | silent | down          fault modes
//   agent-down on|off                       the BackupAgent listener closed (on) once serving
//   keep-backup-copies                      at every successful completion (backupComplete or
//                                           backupComplete2 with status true, answered by default)
//                                           each volume file <f> in <state>/volumes is copied to
//                                           <f>.backup<N>.img there, N = 1, 2, ... per completion
//                                           (after the highest N already there); a reflink where the
//                                           file system has them, else a copy without zero runs
//   on <method> [always] [delay <ms>] [<reaction>], the reaction one of (default when left out):
//       default | value <text> | invalid <What> <Why> | app-exception <type> <message>
//       | unknown-method | close | raw <hex bytes>
// Value texts are those of Reaction (appliance.h).
//
// While the stand-in serves, its control channel (control_channel.h) takes one directive a
// connection: job, on (replacing the method's queue rather than adding to it), down, silent,
// drop-after and agent-down; those apply at once, and a bad one is refused and changes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appliance.h"

namespace testbed {

struct ApplianceScript {
  ApplianceOptions options;
  std::vector<std::function<void(ApplianceStandIn&)>> actions;  // applied before Start
  bool down = false;       // applied once serving
  bool agentDown = false;  // applied once serving
};

// Throws std::runtime_error naming the line of the first bad directive.
ApplianceScript ParseApplianceScript(const std::string& text, ApplianceOptions defaults);
ApplianceScript LoadApplianceScript(const std::filesystem::path& file, ApplianceOptions defaults);

// One control directive (see above) as the change it makes; throws std::runtime_error with the
// cause for a bad one, having changed nothing.
std::function<void(ApplianceStandIn&)> ParseControlDirective(const std::string& line);

// "80 01 00 02" -> those bytes; blanks are ignored. Throws std::runtime_error on a bad digit.
std::string BytesFromHex(const std::string& hex);

}  // namespace testbed
