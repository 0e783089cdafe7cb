// The running executable's folder: every file the agent keeps beside itself is named from it.
// Computed once per process; safe from any thread. On this platform the separator is '/'.
#pragma once

#include <string>

// The folder without a trailing separator.
std::wstring GetModuleDirectoryNoSlash();
// The folder with its trailing separator.
std::wstring GetModuleDirectory();
