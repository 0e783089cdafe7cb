// The local work item script C:\temp\mgmt_script.txt: records separated by "#NEWITEM" lines, each a
// type line, a uuid line and key=value lines. It is read only when the service's own account owns it
// and neither it nor its folder can be written by anyone else, since its items run with the
// service's rights. Free functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "rezeze_types.h"

inline constexpr char kWorkItemScriptPath[] = "C:\\temp\\mgmt_script.txt";
// A script is a few lines typed by an operator; a longer file is refused whole.
inline constexpr std::size_t kMaxWorkItemScriptBytes = 1024 * 1024;

// The script's items; empty when the file is missing or cannot be opened, and (after a WARN line)
// when it is not trusted or too long.
std::vector<rezeze::WORK_ITEM> ReadWorkItemScript();

// The records of a script text whose lines end with LF; a CR before the LF is dropped, as text mode
// does. Types other than 0, 1, 2 and 4 become 0; a record with fewer than two field lines is dropped.
std::vector<rezeze::WORK_ITEM> ParseWorkItemScript(std::string_view text);
