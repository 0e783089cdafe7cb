// Checks over the appliance stand-in's call journal that the backup cycle's tests share: the
// BackupManager calls of a cycle as an ordered subsequence (pings left out), and that no two
// BackupManager calls were in flight at once (the guarded client's promise). The journal is taken to
// hold the calls of one agent process. Pure functions over a copy of the journal, and a reader of the
// journal file a stand-in in another process writes; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "appliance.h"

namespace testbed {

// The journal file of the script directive `journal <path>` (JSON lines, secrets masked), in arrival
// order. The file holds no end times: each entry's `end` is empty. A line still being written (the
// last, without its line end) is left out; any other line that is not a journal record throws
// std::runtime_error naming it.
std::vector<JournalEntry> ReadJournalFile(const std::filesystem::path& path);

// The methods of the BackupManager calls, in arrival order, without pings.
std::vector<std::string> ManagerCalls(const std::vector<JournalEntry>& journal);

// Empty when `expected` occurs in ManagerCalls(journal) in this order (other calls may come
// between); otherwise a text naming the first expected call that does not follow its predecessor,
// with the calls journaled.
std::string MissingInOrder(const std::vector<JournalEntry>& journal, const std::vector<std::string>& expected);

// Empty when no two BackupManager calls overlap in time (a call runs from its arrival to its end, a
// call without an end to the end of time); the ping a fresh connection opens with is left out, as it
// proves the connection before the client is shared. Otherwise a text naming the first pair.
std::string OverlappingCalls(const std::vector<JournalEntry>& journal);

// The pings that came on a connection after its first call: the keep-alive's.
size_t KeepAlivePings(const std::vector<JournalEntry>& journal);

}  // namespace testbed
