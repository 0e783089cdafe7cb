// The backup run's list of files other processes hold open for writing: from Quabbin (the 64-bit
// lister beside the agent) on x64 Windows of the XP and Server 2003 generation, else from the
// open-file enumerator in this process. Functions; they run on the backup cycle's thread and fill
// the caller's list.
#pragma once

#include <string>
#include <vector>

#include "agent/platform/platform_info.h"
#include "common/processes/open_file_detector.h"
#include "winsim/sync/sync.h"

inline constexpr wchar_t kQuabbinProgram[] = L"Quabbin.exe";
// Quabbin's standard output, in the working directory.
inline constexpr wchar_t kQuabbinListFile[] = L"quabbin.list";

// DetectOpenFiles' results besides Quabbin's own exit code.
inline constexpr int kOpenFilesDetected = 0;
inline constexpr int kQuabbinListUnreadable = 1;
inline constexpr int kOpenFileEnumerationFailed = 2;

// The two facts that choose the method, as the cycle takes them from the platform record.
struct OpenFileMethodFacts {
  bool useQuabbin64 = false;  // the native architecture is x64
  bool olderWindows = false;  // the Windows version code is 4 or lower
};
OpenFileMethodFacts GetOpenFileMethodFacts(const CPlatformInfo& platform);

// Appends the paths of Quabbin's list at `path` to `openFiles`: its lines (UTF-8, one CR before
// each line feed dropped, every '|' made a line feed) until `stopEvent` (may be null) is set, tested
// before each line is stored; a line that is not UTF-8 is skipped with a WARN. kQuabbinListUnreadable
// (after its WARN) when the file cannot be opened, else kOpenFilesDetected.
int ReadQuabbinList(const std::wstring& path, std::vector<std::wstring>& openFiles, const winsim::Event* stopEvent);

// Appends the open files to `openFiles` (what it held stays) and logs "Detected %d currently open
// file(s). \r\n" with the list's size. With both facts true: "<agent folder>Quabbin.exe" run into
// quabbin.list, ended when `stopEvent` is set, then ReadQuabbinList. Otherwise the enumerator over
// `enumeration`'s handle table ("Cannot get list of files" on standard error when it fails). 0;
// Quabbin's exit code when not 0 (after WARN "Quabbin finished with error code %ul\r\n"; its list
// unread); kQuabbinListUnreadable; kOpenFileEnumerationFailed. The list holds what was found in
// every case, and no failure stops the backup.
int DetectOpenFiles(bool useQuabbin64, bool olderWindows, std::vector<std::wstring>& openFiles,
                    const winsim::Event* stopEvent, const EnumerationOptions& enumeration = {});
