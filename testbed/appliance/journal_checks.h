// Checks over the appliance stand-in's call journal that the backup cycle's tests share: the
// BackupManager calls of a cycle as an ordered subsequence (pings left out), that no two
// BackupManager calls were in flight at once (the guarded client's promise), and the puts of each
// backup run; and the journal file read back for a stand-in in its own process. The journal is taken
// to hold the calls of one agent process. Pure functions over a copy of the journal; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"

namespace testbed {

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

// One block a put carried: put and putCompressed carry one, putMany and putManyCompressed each of
// their list's. `dataLen` is the block's length as sent: for the compressed puts the length of the
// compressed bytes (the journal does not hold the length they unpack to).
struct JournalPut {
  std::string volumeId;
  int64_t offset = 0;
  int64_t dataLen = 0;
  bool compressed = false;
  bool operator==(const JournalPut&) const = default;
};

// One backup run: from a startBackup to the completion that ends it (backupComplete or
// backupComplete2, whatever its status), to the next startBackup (a run paused or stopped), or to
// the journal's end.
struct BackupRun {
  std::vector<JournalPut> puts;  // in journal order
  std::optional<bool> completed;  // the completion's status; none when the run had none
  // When the run's calls were read and answered, for the benchmark's times: the startBackup's
  // arrival, the completion's end (none without one or while in flight), the first put's arrival
  // and the latest end of its puts (several connections put at once; none without an answered put).
  std::chrono::system_clock::time_point started;
  std::optional<std::chrono::system_clock::time_point> completedAt, firstPut, lastPutEnd;
};

// The runs in journal order, found by ManagerCalls' BackupManager calls; puts outside a run (before
// the first startBackup or after a completion) belong to none.
std::vector<BackupRun> PutsPerBackup(const std::vector<JournalEntry>& journal);

// The journal file (ApplianceOptions::journalFile, the script's `journal <path>`) read back: each
// line's service, method, connection, arrival time and arguments as written (secrets masked), and
// each call's end from the end line the stand-in writes when it answers (a call still in flight has
// none), so OverlappingCalls judges it as the live journal. A last line without its line end
// that does not parse is left out (the stand-in may be writing it); otherwise throws
// std::runtime_error naming the first line that is not a journal entry.
std::vector<JournalEntry> ReadJournalFile(const std::filesystem::path& file);

}  // namespace testbed
