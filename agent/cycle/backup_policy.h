// The appliance's backup policy: the JSON object getParamsJSON answers, with read-speed limits per
// volume ("disk", "disk_full", MB/s), a network limit ("network", Mbit/s) and the schedule type
// ("backup_hours"). Fetching it and reading its members; every failure gives no policy or a 0 member
// (unlimited) with its log line, none stops the cycle. Functions only; the appliance call runs under
// the process-wide client lock, so any thread may call them.
#pragma once

#include <picojson.h>

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"

// The document as the appliance sent it, when the handle holds a client, the call succeeds and the
// text is a JSON object.
std::optional<picojson::object> FetchBackupPolicy(const CSafeClient<BackupManagerClientEx>& client);
// The same, only when it is a throttling policy (PolicyHasThrottling).
std::optional<picojson::object> ReadBackupPolicy(const CSafeClient<BackupManagerClientEx>& client);

// The object has "disk", "disk_full" and "network", of whatever type.
bool PolicyHasThrottling(const picojson::object& policy);
// The number `name`; 0.0 with an ERROR line when it is missing or not a number.
double PolicyGetDouble(const std::string& name, const picojson::object& policy);
// PolicyGetDouble truncated toward zero and held to the 32-bit range.
std::int32_t PolicyGetInt(const std::string& name, const picojson::object& policy);
// The text of "backup_hours"; empty when it is missing or not a text.
std::string PolicyGetType(const picojson::object& policy);
// PolicyGetType of a policy fetched afresh (FetchBackupPolicy); empty without one.
std::string FetchPolicyType(const CSafeClient<BackupManagerClientEx>& client);
