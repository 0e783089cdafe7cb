// File, event and folder helpers of the agent: event state, truncating an open file, the Windows
// and system folders and the mount paths of a volume. Failures are logged through CLogManager and
// reported in the result. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "winsim/errors/win_error.h"
#include "winsim/sync/sync.h"

// True when a wait of 0 ms on the event succeeds (which consumes an auto-reset event's signal).
bool IsEventSignaled(const winsim::Event& event);

// Sets the end of the open file `file` to `size` bytes (the file position moves there too).
bool TruncateFileByHandle(int file, std::uint64_t size);

// The Windows folder. A folder that does not fit the 261-character buffer is reported as a failure
// with ERROR_INSUFFICIENT_BUFFER.
std::pair<bool, std::wstring> GetWindowsDirectoryText();
std::pair<bool, std::string> GetWindowsDirectoryTextNarrow();

// The folder of a CSIDL; empty text on failure.
std::wstring GetShellFolderPath(int csidl);
std::wstring GetWindowsFolderPath();
std::wstring GetSystemFolderPath();
std::string GetSystemFolderPathNarrow();

// Appends the volume's mount paths to `paths` in the system's order, asking again with a larger buffer
// while the system answers ERROR_MORE_DATA (a bounded number of times). `*lastError` (may be null)
// receives the last answer: 0 when the list was read. Any failure of the query also returns true
// with nothing appended; only running out of memory returns false.
bool GetVolumePathNames(const std::wstring& volumeName, std::vector<std::wstring>& paths,
                        winsim::WinError* lastError = nullptr);
