// The names the product's services are installed under, for the programs that control or query
// another service (the management service stops and starts the agent; the tray asks for its state).
#pragma once

inline constexpr wchar_t kAgentServiceName[] = L"VoduzoVuvovo";
inline constexpr wchar_t kManagementServiceName[] = L"VoduzoWexmoor";
