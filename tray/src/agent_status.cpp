/*
 * Turns the agent's parsed status document into an AgentStatus, and that record into the texts and
 * the logo the tray shows. UpdateFromJson clears the record before it takes over the members it
 * finds, so nothing of an earlier document survives. Later the two last-backup texts pass the
 * stored seconds through FormatBackupTime, and SelectLogo weighs the connection, the backup status
 * and the two times. The record carries no lock, so a caller that shares one between threads must
 * do its own locking.
 */
#include "tray/src/agent_status.h"

#include <json/value.h>

#include <cctype>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

#include "common/status/service_status_file.h"
#include "tray/src/tray_helpers.h"

namespace {

// The number at the start of `text` as atoi reads it (blanks, a sign, digits up to the first other
// character; 0 when there are none), saturated at the 64-bit range instead of overflowing.
std::int64_t LeadingInteger(std::string_view text) {
  // "42%" gives 42, " -7" gives -7 and "abc" gives 0, so the caller cannot tell a text without
  // digits from a real zero.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // At most one sign is taken: "+-5" stops at the second sign and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;  // kept negative while reading a negative number, so its minimum fits
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    if (negative) {
      // Tested before the multiplication, because signed overflow is undefined. With the value at
      // -922337203685477580, a digit 8 still fits and lands exactly on the minimum, while a digit
      // 9 returns the minimum early.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::numeric_limits<std::int64_t>::min();
      value = value * 10 - digit;
    } else {
      // The same test upwards: after 922337203685477580 a digit 7 reaches the maximum exactly, and
      // an 8 or 9 returns it.
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

// The member `key` when it exists and is not null.
const Json::Value* Present(const Json::Value& document, std::string_view key) {
  // The lookup takes the key's two ends, so the view needs no terminating zero, and unlike
  // operator[] on a non-const value it adds no member. The document must be an object or null;
  // UpdateFromJson checks that first.
  const Json::Value* value = document.find(key.data(), key.data() + key.size());
  return value != nullptr && !value->isNull() ? value : nullptr;
}

// The tray's value of the status the agent wrote; Invalid for a text the agent never writes.
TrayBackupStatus TrayValue(std::optional<BackupStatus> status) {
  if (!status) return TrayBackupStatus::Invalid;
  switch (*status) {
    case BackupStatus::Running: return TrayBackupStatus::Running;
    case BackupStatus::Paused: return TrayBackupStatus::Paused;
    case BackupStatus::Idle: return TrayBackupStatus::Idle;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so the compiler
  // can warn when a new status is added.
  return TrayBackupStatus::Invalid;
}

}  // namespace

std::string_view TrayText(TrayServiceState value) {
  return value == TrayServiceState::Running ? "Running" : "Not Running";
}

std::string_view TrayText(TrayConnection value) {
  switch (value) {
    case TrayConnection::Connected: return "Connected";
    case TrayConnection::Disconnected: return "Disconnected";
    default: return "-";
  }
}

std::string_view TrayText(TrayTimeFrame value) {
  switch (value) {
    case TrayTimeFrame::BusinessHours: return "Business Hours";
    case TrayTimeFrame::NonBusinessHours: return "Non-Business Hours";
    default: return "-";
  }
}

std::string_view TrayText(TrayAgentMode value) {
  switch (value) {
    case TrayAgentMode::Local: return "Local";
    case TrayAgentMode::DirectToCloud: return "Direct to Cloud";
    default: return "-";
  }
}

std::string_view TrayText(TrayBackupStatus value) {
  // Invalid has a text of its own, which keeps a status the tray does not know apart from "-",
  // nothing known yet.
  switch (value) {
    case TrayBackupStatus::Invalid: return "Invalid";
    case TrayBackupStatus::Running: return "Running";
    case TrayBackupStatus::Idle: return "Idle";
    case TrayBackupStatus::Paused: return "Paused";
    default: return "-";
  }
}

std::string_view TrayText(TrayCacheState value) {
  switch (value) {
    case TrayCacheState::Disabled: return "Disabled";
    case TrayCacheState::Enabled: return "Enabled";
    default: return "-";
  }
}

std::string_view TrayText(TrayCacheHealth value) {
  switch (value) {
    case TrayCacheHealth::NotChecked: return "Not checked";
    case TrayCacheHealth::Healthy: return "Healthy";
    case TrayCacheHealth::NotHealthy: return "Not healthy";
    default: return "-";
  }
}

std::string_view LogoResourceName(TrayLogo logo) {
  switch (logo) {
    case TrayLogo::Red: return "red_logo";
    case TrayLogo::Green: return "green_logo";
    case TrayLogo::Blue: return "blue_logo";
    default: return "default_logo";
  }
}

bool IsAgentServiceRunning() { return IsServiceRunning(kAgentServiceName); }

std::string FormatBackupTime(const std::string& seconds) {
  const std::int64_t value = LeadingInteger(seconds);
  // Matters where time_t is narrower than 64 bits: the cast below would otherwise turn a far date
  // into a wrong one.
  if (value < std::numeric_limits<std::time_t>::min() || value > std::numeric_limits<std::time_t>::max()) return "-";
  const std::time_t time = static_cast<std::time_t>(value);
  std::tm local{};
  ::tzset();  // the machine's zone as it is now, as each conversion on Windows takes it
  // Fails when the year does not fit the tm field, as for a number that LeadingInteger saturated.
  if (::localtime_r(&time, &local) == nullptr) return "-";
  std::ostringstream date;
  // A stream starts with the global locale; the classic one keeps the month English and makes %X
  // the plain HH:MM:SS that the cut below relies on.
  date.imbue(std::locale::classic());
  date << std::put_time(&local, "%b %d, %Y");
  std::ostringstream clock;
  clock.imbue(std::locale::classic());
  clock << std::put_time(&local, "%X");
  std::string timeOfDay = clock.str();
  // Drops the seconds: in "09:24:31" the last colon is at 5, and erasing three characters from
  // there leaves "09:24".
  const std::size_t lastColon = timeOfDay.rfind(':');
  if (lastColon != std::string::npos) timeOfDay.erase(lastColon, 3);
  return date.str() + " " + timeOfDay;
}

void AgentStatus::Reset() {
  // Saved across the assignment, which would set it to NotRunning; MonitorPass sets the service
  // state before it has the record filled.
  const TrayServiceState kept = serviceState;
  *this = AgentStatus();
  serviceState = kept;
}

bool AgentStatus::UpdateFromJson(const Json::Value& document) {
  // Comes before the kind check, so a document that is no object also leaves a cleared record.
  Reset();
  if (!document.isObject()) return false;
  // The conversions are lenient but not unlimited: asString also takes numbers and booleans, so a
  // time may be written as 1721381040 or as "1721381040", while asString on an array or asBool on
  // a string throws and ends in the handler below.
  try {
    if (const Json::Value* v = Present(document, status_key::kIsConnectedBm))
      connection = v->asBool() ? TrayConnection::Connected : TrayConnection::Disconnected;
    if (const Json::Value* v = Present(document, status_key::kScheduleIsBusTime))
      timeFrame = v->asBool() ? TrayTimeFrame::BusinessHours : TrayTimeFrame::NonBusinessHours;
    if (const Json::Value* v = Present(document, status_key::kLastCompletedBackupTime))
      lastCompletedBackupTime = v->asString();
    if (const Json::Value* v = Present(document, status_key::kLastBackupSuccessTime))
      lastBackupSuccessTime = v->asString();
    if (const Json::Value* v = Present(document, status_key::kIsD2c))
      agentMode = v->asBool() ? TrayAgentMode::DirectToCloud : TrayAgentMode::Local;

    if (const Json::Value* v = Present(document, status_key::kLocalCachePath)) localCachePath = v->asString();
    // A missing path and an empty one both count as disabled. The health and utilization members
    // are then not looked at and keep their reset values.
    if (localCachePath.empty()) {
      localCacheState = TrayCacheState::Disabled;
    } else {
      localCacheState = TrayCacheState::Enabled;
      const Json::Value* health = Present(document, status_key::kLocalCacheStatusIsSuccess);
      if (health == nullptr) localCacheHealth = TrayCacheHealth::NotChecked;
      else localCacheHealth = health->asBool() ? TrayCacheHealth::Healthy : TrayCacheHealth::NotHealthy;
      if (const Json::Value* v = Present(document, status_key::kLocalCacheStorageUtilization))
        localCacheUtilization = v->asString();
    }

    // A document without the status member means Idle; Unknown remains only while no document has
    // been accepted. A text that ParseBackupStatus rejects becomes Invalid instead.
    backupStatus = TrayBackupStatus::Idle;
    if (const Json::Value* v = Present(document, status_key::kBackupStatus)) {
      backupStatus = TrayValue(ParseBackupStatus(v->asString()));
    }
    if (const Json::Value* v = Present(document, status_key::kBackupProgress)) {
      const std::int64_t progress = LeadingInteger(v->asString());
      // Out-of-range progress becomes 0 and is not clamped to the nearer end: "45%" gives 45,
      // "150" gives 0.
      backupProgress = progress < 0 || progress > 100 ? 0 : static_cast<std::int32_t>(progress);
    }
    if (const Json::Value* v = Present(document, status_key::kAgentVersion)) agentVersion = v->asString();
  } catch (const Json::Exception&) {
    // Members before the failing one are already stored; clearing again keeps half a document from
    // being shown.
    Reset();
    return false;
  }
  return true;
}

TrayLogo AgentStatus::SelectLogo(const ServiceQuery& isRunning) const {
  // The service is asked before anything else, so its being stopped outranks what the record says.
  // An Unknown connection does not count as disconnected and falls through to the rules below.
  if (!isRunning() || connection == TrayConnection::Disconnected) return TrayLogo::Red;
  if (backupStatus == TrayBackupStatus::Running || backupStatus == TrayBackupStatus::Paused) return TrayLogo::Blue;
  // Must precede the comparison: two empty times are equal and would give the green logo before
  // any backup had completed.
  if (lastCompletedBackupTime.empty()) return TrayLogo::Default;
  // The times are compared as texts, not as numbers. A completed time of "200" with a last success
  // of "100" means the latest backup failed, so the logo is red.
  return lastCompletedBackupTime == lastBackupSuccessTime ? TrayLogo::Green : TrayLogo::Red;
}

std::string AgentStatus::LastBackupText() const {
  // The empty text is caught here because FormatBackupTime would read it as 0 and show a date
  // around the start of 1970.
  return "Last Backup: " + (lastCompletedBackupTime.empty() ? std::string("-") : FormatBackupTime(lastCompletedBackupTime));
}

std::string AgentStatus::LastSuccessfulBackupText() const {
  return "Last Successful Backup: " +
         (lastBackupSuccessTime.empty() ? std::string("-") : FormatBackupTime(lastBackupSuccessTime));
}
