// Quabbin, the open-file lister: a thin console front over the open-file enumerator. It prints the
// drive-letter paths of the files other processes hold open with write-type access, one per line
// (or, in debug mode, one line for every handle examined), as UTF-8 with CR LF line ends, the way a
// Windows console program in text mode writes them. The functions write to the stream they are
// given; RunOpenFileLister is the whole program and runs on the thread that calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/processes/open_file_detector.h"

// The name-query buffer of the lister (the agent's own callers keep kQueryBufferSize).
inline constexpr std::size_t kListerQueryBufferSize = 4160;

inline constexpr int kListerSuccess = 0;
inline constexpr int kListerCannotCreateEvent = 1;   // "Cannot create event"
inline constexpr int kListerEnumerationFailed = 2;   // "Cannot get list of files"

// The name printed for a reason; empty for a value outside the table.
const char* ReasonName(std::int32_t reason);
// "| " and, for each row of the access-name table that the mask satisfies, its name and " | ".
std::string AccessMaskNames(std::uint32_t mask);

// `text` as a Windows text-mode stream writes it: every line feed becomes CR LF.
std::string ToTextMode(std::string_view text);

// The six lines of the help text, each ended by a line feed, naming the program as given.
std::string UsageText(std::string_view programName);
void PrintUsage(std::FILE* out, const wchar_t* programName);

// Normal mode: the path of an Included record and a line end; nothing for other reasons. A line
// feed inside the name is written as '|', so each path stays one line.
void PrintOpenFilePath(std::FILE* out, const HandleCheckResult& record);
// Debug mode: "pid:%4u, h: 0x%6X, <type>, <path>,reason=<name>, mask: 0x%X, <mask names>".
std::string HandleDebugLine(const HandleCheckResult& record);
void PrintHandleDebugLine(std::FILE* out, const HandleCheckResult& record);

// Windows 2000, XP and Server 2003 (major below 5, or 5 with minor below 3); a failed version
// query counts as not legacy.
bool IsLegacyWindows();

// The program: options from the first argument ("-h"/"--help": help, exit 0; "-d"/"--debug":
// debug mode; anything else: normal mode), the logger on channel 1 in console mode, the walk over
// the handle table of `options.source` with the progress file `options.progressFile`. Returns the
// exit code: kListerSuccess, kListerCannotCreateEvent or kListerEnumerationFailed.
int RunOpenFileLister(int argc, wchar_t** argv, const EnumerationOptions& options = {}, std::FILE* out = stdout);
