// AgentStatus: what Dezudov knows of the agent at one moment: whether its service runs and the
// facts of its status file, each shown through a fixed text table, with the logo rule and the texts
// of the last-backup rows. A plain value: the monitor thread owns one, the popup keeps a copy.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

enum class TrayServiceState : std::int32_t { Running = 0, NotRunning = 1 };
enum class TrayConnection : std::int32_t { Unknown = 0, Connected = 1, Disconnected = 2 };
enum class TrayTimeFrame : std::int32_t { Unknown = 0, BusinessHours = 1, NonBusinessHours = 2 };
enum class TrayAgentMode : std::int32_t { Unknown = 0, Local = 1, DirectToCloud = 2 };
// Dezudov's own numbering: 0 is a text it does not know, 1 nothing known yet.
enum class TrayBackupStatus : std::int32_t { Invalid = 0, Unknown = 1, Running = 2, Idle = 3, Paused = 4 };
enum class TrayCacheState : std::int32_t { Unknown = 0, Disabled = 1, Enabled = 2 };
enum class TrayCacheHealth : std::int32_t { Unknown = 0, NotChecked = 1, Healthy = 2, NotHealthy = 3 };
enum class TrayLogo : std::int32_t { Default = 0, Red = 1, Green = 2, Blue = 3 };

// The texts the popup shows for each state ("-" for the unknown ones).
std::string_view TrayText(TrayServiceState value);
std::string_view TrayText(TrayConnection value);
std::string_view TrayText(TrayTimeFrame value);
std::string_view TrayText(TrayAgentMode value);
std::string_view TrayText(TrayBackupStatus value);
std::string_view TrayText(TrayCacheState value);
std::string_view TrayText(TrayCacheHealth value);
// The logo's resource name: "default_logo", "red_logo", "green_logo", "blue_logo".
std::string_view LogoResourceName(TrayLogo logo);

// Whether the agent service runs, asked anew at each call.
using ServiceQuery = std::function<bool()>;
// The real query: IsServiceRunning of the agent service.
bool IsAgentServiceRunning();

// The date and time of a text of seconds since 1970-01-01 UTC in local time, "Jul 19, 2024 09:24"
// (English month in every locale). The text is read like atoi, as a 64-bit number; "-" when the
// value lies beyond what the calendar functions take.
std::string FormatBackupTime(const std::string& seconds);

struct AgentStatus {
  TrayServiceState serviceState = TrayServiceState::NotRunning;
  std::string agentVersion;
  TrayAgentMode agentMode = TrayAgentMode::Unknown;
  std::string lastCompletedBackupTime;
  std::string lastBackupSuccessTime;
  TrayBackupStatus backupStatus = TrayBackupStatus::Unknown;
  std::int32_t backupProgress = 0;
  TrayConnection connection = TrayConnection::Unknown;
  std::string localCachePath;
  std::string localCacheUtilization;
  TrayCacheState localCacheState = TrayCacheState::Unknown;
  TrayCacheHealth localCacheHealth = TrayCacheHealth::Unknown;
  TrayTimeFrame timeFrame = TrayTimeFrame::Unknown;

  // Every field but serviceState back to its constructed value.
  void Reset();

  // Fills the record from a parsed status document after a Reset. False, with the record as after
  // the Reset, when the document is no object or a member's kind does not convert.
  bool UpdateFromJson(const Json::Value& document);

  // The tray logo: red when the service does not run (asked through `isRunning`, not taken from
  // serviceState) or the agent is disconnected; blue during a backup; default before any completed
  // backup; green when the last backup succeeded; red otherwise.
  TrayLogo SelectLogo(const ServiceQuery& isRunning) const;
  TrayLogo SelectLogo() const { return SelectLogo(IsAgentServiceRunning); }

  std::string LastBackupText() const;
  std::string LastSuccessfulBackupText() const;
};
