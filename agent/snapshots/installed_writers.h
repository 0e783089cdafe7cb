// installed_writers.json beside the program: what the writer check of a backup pass found that the
// system information reads later. Functions only; callers serialise writes.
#pragma once

#include <string>
#include <vector>

namespace writer_parser {
// Writes {"exchange": true|false}, pretty-printed and ended by a line feed: true when some writer
// name contains "Exchange" (case-sensitive). False when the file cannot be written.
bool SaveInstalledWriters(const std::vector<std::wstring>& writerNames);
}  // namespace writer_parser
