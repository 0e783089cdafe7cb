// The agent's status file as its writer (the agent's ServiceStatus) and its reader (the tray) both
// know it: the file's name, its keys with the JSON type of their values, and the backup status texts.
// Constants and pure functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The file's name, in the agent's installation folder.
inline constexpr char kServiceStatusFileName[] = "service_status.json";

// The keys, with the JSON type of their values; quantities are decimal strings.
namespace status_key {
inline constexpr char kAgentVersion[] = "agent_version";                              // string
inline constexpr char kLocalCachePath[] = "local_cache_path";                         // string
inline constexpr char kIsD2c[] = "is_d2c";                                            // boolean
inline constexpr char kIsConnectedBm[] = "is_connected_bm";                           // boolean
inline constexpr char kBackupStatus[] = "backup_status";                              // string, BackupStatusName
inline constexpr char kBackupProgress[] = "backup_progress";                          // string, percent
inline constexpr char kScheduleIsBusTime[] = "schedule_is_bus_time";                  // boolean
inline constexpr char kLastCompletedBackupTime[] = "last_completed_backup_time";      // string, Unix seconds
inline constexpr char kLastBackupSuccessTime[] = "last_backup_success_time";          // string, Unix seconds
inline constexpr char kLocalCacheStatusIsSuccess[] = "local_cache_status_is_success"; // boolean
inline constexpr char kLocalCacheStorageUtilization[] = "local_cache_storage_utilization";  // string, percent
inline constexpr char kLocalCacheVerificationEnabled[] = "local_cache_verification_enabled";  // boolean
}  // namespace status_key

// The value of "backup_status".
enum class BackupStatus : std::int32_t { Running = 0, Paused = 1, Idle = 2 };

// "Running", "Paused", "Idle".
constexpr std::string_view BackupStatusName(BackupStatus status) {
  switch (status) {
    case BackupStatus::Running: return "Running";
    case BackupStatus::Paused: return "Paused";
    case BackupStatus::Idle: return "Idle";
  }
  return {};
}

// The status whose BackupStatusName is exactly `text` (case counts); none for any other text.
constexpr std::optional<BackupStatus> ParseBackupStatus(std::string_view text) {
  for (const BackupStatus status : {BackupStatus::Running, BackupStatus::Paused, BackupStatus::Idle}) {
    if (text == BackupStatusName(status)) return status;
  }
  return std::nullopt;
}
