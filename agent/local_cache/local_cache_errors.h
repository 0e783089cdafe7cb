// The local cache's error modes (LOCAL_CACHE_MODE): which event id, log level and outcome a cache
// failure gets, and the reporting of the library's errors. Texts from the library reach the log and
// the events escaped. Functions only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent/local_cache/rerid_api.h"
#include "common/config/config_file.h"

// LOCAL_CACHE_MODE, the default mode when it is absent or empty.
std::string LocalCacheMode(const CConfigFile& config);

// base + 100 for "continue_and_ignore", + 300 for "continue_with_warning", + 500 for any other mode.
unsigned LocalCacheEventId(std::string_view mode, unsigned base);

// `message` (ending as it should in the log) at INFO, WARN or ERROR by the configured mode.
void LogByLocalCacheMode(const CConfigFile& config, const std::wstring& message);

// Logs `message` by `mode` and tells whether the failure fails the backup ("fail_backup"). An
// unknown mode logs only that it is unknown and does not fail.
bool LogByLocalCacheModeAndFail(std::string_view mode, const std::wstring& message);

std::string GetReridErrorText(const ReridError& error);
// ERROR line with the library's text, then the error is freed.
void LogAndFreeReridError(ReridError& error);

// A failed batch write: the out-of-space or the general write event by mode, then its log line.
void ReportLocalCacheWriteError(const CConfigFile& config, const ReridError& error);
