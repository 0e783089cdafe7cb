#include "common/logging/etw_provider.h"

bool RegisterEtwProvider() { return false; }
void UnregisterEtwProvider() {}
void WriteEtwLogEvent(int, int, const std::wstring&) {}
void WriteEtwNotificationEvent(unsigned, const wchar_t*, const std::wstring&) {}
std::optional<unsigned> EtwLogEventId(int, int) { return std::nullopt; }
std::optional<unsigned char> EtwNotificationLevel(unsigned) { return std::nullopt; }
