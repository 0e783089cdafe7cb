// Files that only administrators and the system may open, for the services' secret-bearing settings.
// Stateless; safe from any thread.
#pragma once

#include <string>

// Re-secures an existing file; false (logged at verbose level) when that fails.
bool ApplyRestrictedDaclToPath(const std::wstring& path);
// Creates a new empty restricted file; false for an existing file or any failure (logged).
bool CreateFileWithRestrictedDacl(const std::wstring& path);
