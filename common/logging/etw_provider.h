// The agent's ETW provider (process-wide): registration shared by every channel logger, the log events
// of channels 1-3 and the numbered notification events. Registration is counted: the provider stays
// registered until the last registrant unregisters. Safe from any thread; event writes are made under
// the writing logger's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Registers the provider for the process (or counts one more registrant); true on success.
bool RegisterEtwProvider();
// Drops one registration; the last one unregisters the provider.
void UnregisterEtwProvider();

// The log event of a line of `channel` at `level`; nothing for channels other than 1-3, VERBOSE or
// levels above CRITICAL.
void WriteEtwLogEvent(int channel, int level, const std::wstring& text);
// Notification event `eventId` (its level comes from the id; unknown ids send nothing).
void WriteEtwNotificationEvent(unsigned eventId, const wchar_t* title, const std::wstring& text);

// Routing tables, exposed for the manifest generator and tests.
// The log event id for (channel, level), or none.
std::optional<unsigned> EtwLogEventId(int channel, int level);
// The ETW level (1-4) of notification event `eventId`, or none when the id sends nothing.
std::optional<unsigned char> EtwNotificationLevel(unsigned eventId);
