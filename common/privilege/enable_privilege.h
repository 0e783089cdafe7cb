// Enabling one named privilege on the process token. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

// 0 when the privilege is enabled, or when the token does not hold it but the adjustment call
// succeeded (as the token calls report it); 1627 after a warning naming the failed step.
std::uint32_t EnablePrivilege(const std::wstring& name);
