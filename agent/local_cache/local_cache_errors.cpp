/*
 * Turns a failure of the chunk store into log lines and events whose severity follows the
 * configured mode. ReportLocalCacheWriteError is the path for a failed batch: it copies the
 * library's text, sorts the failure into out-of-space or general, and takes the event id from
 * LocalCacheEventId and the log level from LogByLocalCacheMode. Set-up failures go through
 * LogByLocalCacheModeAndFail instead, whose result decides whether the backup stops.
 */
#include "agent/local_cache/local_cache_errors.h"

#include "agent/constants/agent_constants.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// Library text as it may enter a log line or an event.
std::wstring Outside(const std::string& text) { return Utf8ToWide(voduzo::EscapeOutsideText(text)); }

}  // namespace

std::string LocalCacheMode(const CConfigFile& config) {
  return config.GetNonEmptyValueOr("LOCAL_CACHE_MODE", std::string(ErrorPolicyNames.defaultPolicy));
}

// With base 13 the ids are 113, 313 and 513. An unknown mode takes the last return, so it shares
// its id with the failing modes.
unsigned LocalCacheEventId(std::string_view mode, unsigned base) {
  if (mode == ErrorPolicyNames.continueAndIgnore) return base + 100;
  if (mode == ErrorPolicyNames.continueWithWarning) return base + 300;
  return base + 500;
}

// Adds no line end, unlike LogByLocalCacheModeAndFail, and an unknown mode still gets its message
// logged, as ERROR.
void LogByLocalCacheMode(const CConfigFile& config, const std::wstring& message) {
  const std::string mode = LocalCacheMode(config);
  if (mode == ErrorPolicyNames.continueAndIgnore) {
    Log().LogInfo(kLogToFile, L"%s", message);
  } else if (mode == ErrorPolicyNames.continueWithWarning) {
    Log().LogWarning(kLogToFile, L"%s", message);
  } else {
    Log().LogError(kLogToFile, L"%s", message);
  }
}

// Appends CR LF itself, so callers pass the message without one.
bool LogByLocalCacheModeAndFail(std::string_view mode, const std::wstring& message) {
  if (mode == ErrorPolicyNames.failBackup) {
    Log().LogError(kLogToFile, L"%s\r\n", message);
    return true;
  }
  if (mode == ErrorPolicyNames.continueWithError) {
    Log().LogError(kLogToFile, L"%s\r\n", message);
  } else if (mode == ErrorPolicyNames.continueWithWarning) {
    Log().LogWarning(kLogToFile, L"%s\r\n", message);
  } else if (mode == ErrorPolicyNames.continueAndIgnore) {
    Log().LogInfo(kLogToFile, L"%s\r\n", message);
  } else {
    Log().LogWarning(kLogToFile, L"Unknown local cache mode: %S\r\n", voduzo::EscapeOutsideText(mode));
  }
  return false;
}

std::string GetReridErrorText(const ReridError& error) { return error.Text(); }

void LogAndFreeReridError(ReridError& error) {
  // The text has to be read before Free releases the error.
  Log().LogError(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(GetReridErrorText(error)));
  error.Free();
}

// Leaves `error` unfreed, since it is const here; the caller still has to free it.
void ReportLocalCacheWriteError(const CConfigFile& config, const ReridError& error) {
  const std::string text = GetReridErrorText(error);
  // Only this exact phrase, in this case, marks a full volume; a text worded otherwise gets the
  // general event below.
  const bool outOfSpace = text.find("not enough space") != std::string::npos;
  const std::string mode = LocalCacheMode(config);
  if (outOfSpace) {
    Log().LogEvent(LocalCacheEventId(mode, 13),
                   L"Failed writing to database. Local Cache storage location is out of space.\r\n",
                   L"Insufficient free space on Local Cache volume to create a new chunk. Write operation to Local "
                   L"Cache failed.\r\n");
    LogByLocalCacheMode(config, L"Insufficient free space on Local Cache volume to create a new chunk\r\n");
    return;
  }
  Log().LogEvent(LocalCacheEventId(mode, 14), L"Local Cache: Error writing to Local Cache.\r\n",
                 L"Failed writing data to Local Cache\n%s", Outside(text));
  // Ended with CR LF like every other line, so the next line does not start inside this one.
  LogByLocalCacheMode(config, L"Local Cache: Error writing to Local Cache. " + Outside(text) + L"\r\n");
}
