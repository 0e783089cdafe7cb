// The check for a text from outside (an appliance's id, a GUID read back from a setting) that the
// agent puts into a file name: it must stay one file-name component in the folder it is meant for.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

// True when `text` is not empty and holds no path separator ('\\', '/'), no ':', no "..", no
// wildcard or other character Windows refuses in a file name ('*', '?', '<', '>', '"', '|'), no NUL
// and no control character (below 0x20, or 0x7f).
bool IsSafeFileNameComponent(std::string_view text);
bool IsSafeFileNameComponent(std::wstring_view text);
