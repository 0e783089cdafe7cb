/*
 * Turns the appliance's JSON parameters into optional policy objects and typed values. Text is
 * fetched under the client lock, parsed, and for throttling also tested for its three limits; each
 * stage that fails yields no policy. The readers work on an already parsed object and fall back to
 * 0 or an empty text. Nothing is cached, so each fetch is a new call to the appliance.
 */
#include "agent/cycle/backup_policy.h"

#include <thrift/Thrift.h>

#include <cmath>
#include <limits>

#include "common/format/win_format.h"
#include "common/http/json_map.h"
#include "common/logging/log_manager.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// Empty text stands for a null handle, a Thrift failure and an empty answer alike; callers can't
// tell them apart, except by the warnings logged here for a failure.
std::string GetParamsJson(const CSafeClient<BackupManagerClientEx>& handle) {
  if (!handle) return {};
  try {
    // Holds the lock until the return value has been built, so the call is complete before another
    // thread can use the client.
    ClientLock<BackupManagerClientEx> client(handle);
    return client->getParamsJSON();
  } catch (const apache::thrift::TException& e) {
    Log().LogWarning(kLogToFile, L"Unable to get throttling parameters from server. \r\n");
    Log().LogWarning(kLogToFile, L"getParamsJSON TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
  }
  return {};
}

}  // namespace

std::optional<picojson::object> FetchBackupPolicy(const CSafeClient<BackupManagerClientEx>& client) {
  const std::string text = GetParamsJson(client);
  if (text.empty()) {
    Log().LogWarning(kLogToFile, L"Backup policy-based throttling parameters is empty. \r\n");
    return std::nullopt;
  }
  std::optional<picojson::object> policy = ParseJsonStringMap(text);
  if (!policy) {
    Log().LogWarning(kLogToFile, L"Cannot read throttling JSON parameters. \r\n");
    Log().LogVerbose(kLogToFile, L"Received throttling parameters: %S \r\n", voduzo::EscapeOutsideText(text));
  }
  return policy;
}

std::optional<picojson::object> ReadBackupPolicy(const CSafeClient<BackupManagerClientEx>& client) {
  std::optional<picojson::object> policy = FetchBackupPolicy(client);
  if (!policy) return std::nullopt;
  if (!PolicyHasThrottling(*policy)) {
    Log().LogVerbose(kLogToFile,
                     L"No throttling parameters are received. Config throttling parameters will be used \r\n");
    return std::nullopt;
  }
  return policy;
}

// All three limits must be present, since a caller replaces its limits as a set. Presence alone
// counts: a "disk" holding text passes here and is read as 0 later.
bool PolicyHasThrottling(const picojson::object& policy) {
  for (const char* name : {"disk", "disk_full", "network"}) {
    if (policy.find(name) == policy.end()) return false;
  }
  return true;
}

double PolicyGetDouble(const std::string& name, const picojson::object& policy) {
  const auto it = policy.find(name);
  if (it == policy.end()) {
    Log().LogError(kLogToFile, L"Cannot find '%S' in backup policy settings.\r\n", name);
    return 0.0;
  }
  // The type is tested first because picojson's get fails on a mismatch. A number sent as text,
  // such as "50", therefore gives 0.0.
  if (!it->second.is<double>()) {
    Log().LogError(kLogToFile, L"field in backup policy settings is not a floating point value.\r\n");
    return 0.0;
  }
  return it->second.get<double>();
}

std::int32_t PolicyGetInt(const std::string& name, const picojson::object& policy) {
  // Truncation drops the fraction toward zero: 12.9 gives 12 and -0.5 gives 0.
  const double value = std::trunc(PolicyGetDouble(name, policy));
  // A value beyond the 32-bit range has no integer form: it is held to the nearest end.
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // NaN compares false with both ends, so without this test it would reach the cast, which is
  // undefined for it. The range tests protect the same cast: 3000000000 returns 2147483647.
  if (std::isnan(value)) return 0;
  if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::string PolicyGetType(const picojson::object& policy) {
  const auto it = policy.find("backup_hours");
  if (it == policy.end() || !it->second.is<std::string>()) return {};
  return it->second.get<std::string>();
}

// An empty result covers both a failed fetch and a policy without a usable type, so a comparison
// with a type name is simply false in either case.
std::string FetchPolicyType(const CSafeClient<BackupManagerClientEx>& client) {
  const std::optional<picojson::object> policy = FetchBackupPolicy(client);
  return policy ? PolicyGetType(*policy) : std::string();
}
