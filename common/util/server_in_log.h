// Finds the last appliance address the agent wrote into one of its own log files. Only lines the
// logger wrote itself count: a marker must stand right after the logger's line prefix, so outside
// text echoed inside a logged line cannot choose the address. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

// The address of the last marker line ("     SERVER: " to the end of the line, from the
// configuration load, or "VERBOSE: Zuvuzi Zevarud address: " to " in cloud mode."), trimmed; markers
// with an empty value or without their terminator are passed over. Empty when there is none.
std::string FindServerInLogText(std::string_view logText);

// The length of the logger's line prefix "yyyy-mm-dd hh:mm:ss.mmm [T:xxxxxxxx] LEVEL: " (the level
// name right-aligned in eight characters) at the start of `line`, or 0 when the line has none.
size_t LogLinePrefixLength(std::string_view line, std::string_view* level = nullptr);
