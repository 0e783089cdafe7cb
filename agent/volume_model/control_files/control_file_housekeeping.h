// Housekeeping of the control files of one protected system in the agent folder: marks the sets of
// volumes that left the backup (a ".dlt" suffix), restores them when the volumes return, deletes
// marked sets once old enough, and deletes everything but the transfer and verification bitmaps for a
// full backup. Names are matched without regard to case, as NTFS matches them; only regular files
// count. A system GUID that is not a safe file-name part (a separator, ':', "..", a wildcard, NUL or a
// control character) is refused with an ERROR line and nothing is touched. Failures of single renames
// and deletions are logged or ignored and never stop a pass. Runs on the backup cycle's thread while
// no transmitter runs.
#pragma once

#include <string>
#include <vector>

// The backup cycle's default for CONTROL_FILES_STORAGE_DAYS.
inline constexpr unsigned kControlFilesStorageDaysDefault = 14;

// Names (without the folder) of the regular files of the agent folder matching
// "<system GUID>_<pattern>", where '*' and '?' of `pattern` are wildcards and the GUID is literal.
std::vector<std::wstring> ListControlFiles(const std::wstring& systemGuid, const std::wstring& pattern);

// Full mode: deletes every "*.bin" control file of the system but the listed volumes' transfer and
// verification bitmaps. Incremental mode: marks every "*.bin" file that is not one of the listed
// volumes' kinds or verification bitmaps ("scratchhash" is not kept with a single hash file).
void MarkControlFilesForDeletion(const std::vector<std::wstring>& volumeIds, const std::wstring& systemGuid,
                                 bool fullMode, bool singleHashFile);
// Removes the mark from the marked files of the listed volumes.
void UnmarkControlFiles(const std::wstring& systemGuid, const std::vector<std::wstring>& volumeIds);
// Deletes each volume's marked set whose newest file is at least `days` old.
void DeleteExpiredControlFiles(const std::wstring& systemGuid, unsigned days);
// Deletes every "<system GUID>_*_state.bin".
void DeleteStateFiles(const std::wstring& systemGuid);
