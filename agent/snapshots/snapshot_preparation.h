// The backup run's snapshot steps before the transmitters start: the shadow-storage limit lifted
// (when CONFIGURE_VSS asks for it), the writer and snapshot settings read, the VSS writers checked
// and the snapshots taken by a new SnapshotMgr, and the writer-file collection built and mapped onto
// the snapshots. Functions over the process's rezeze.cfg; they run on the backup cycle's thread, and
// what they make is the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/snapshots/snapshot_listing.h"
#include "agent/snapshots/snapshot_mgr.h"
#include "agent/snapshots/writer_helper.h"
#include "agent/volume_model/volume_records.h"
#include "winsim/sync/sync.h"

// For each volume in order, "-unlimstor <object name>\" through the snapshot tool; INFO "Volume
// Shadow Services configuration has been changed. ..." with the first mount point ("" without one)
// and the uuid when the tool answers 0, nothing otherwise. A set `stop` ends a run and starts no
// further one.
void ResetShadowStorageLimit(const std::vector<VolumeEx>& volumes, const winsim::Event* stop);

// WRITERS_EXCLUDE and BACKUP_TYPE (as wide text; bytes that are not UTF-8 read as U+FFFD) and the
// SNAPSHOT_CREATION_LEVEL text.
void ReadWritersExclude(std::wstring& writersExclude, std::wstring& backupType, std::string& snapshotLevelText);
// `list` emptied, then the pieces of `text` between ';' and ',' (trimmed, empty ones dropped), each
// logged as INFO "Configured to exclude VSS writer %s. \r\n".
void ParseWritersExclude(const std::wstring& text, std::vector<std::wstring>& list);
// The text as strtol reads it (leading blanks, a sign, digits, the rest ignored): 1 to 3 as read;
// 3 for an empty text or any other number, and after ERROR "Invalid SNAPSHOT_CREATION_LEVEL
// configuration: %S \r\n" for a text without digits or beyond 32 bits.
int ReadSnapshotCreationLevel(const std::string& text);

// Reads the settings above, checks the VSS writers (CheckWriters, SaveInstalledWriters) and puts a
// SnapshotMgr of the volumes whose file system is exactly "NTFS" (in list order) into `manager`,
// whose earlier one is released. The level tried first (1 to 3). The outcome is the manager's.
int PrepareSnapshots(std::shared_ptr<SnapshotMgr>& manager, const std::vector<VolumeEx>& volumes,
                     std::uint32_t backupFlags, const std::string& systemGuid, const winsim::Event* stopEvent);

// The three VSS writers whose metadata no backup uses, then those of WRITERS_EXCLUDE, into the
// collection's excluded writers.
void ReadExcludedWriterIds(writer_parser::CWriterHelper& collection);
// A new collection: the excluded writers, the files of the other writers (for this Windows' version
// code), `openFiles`, the registry hives, the boot statistics files and "force_include.cfg" beside
// the agent, mapped onto `snapshots` by the backed-up `volumes`.
std::shared_ptr<writer_parser::CWriterHelper> MapWriterMetadata(const std::vector<VolumeEx>& volumes,
                                                                std::vector<std::wstring> openFiles,
                                                                const std::vector<SnapshotInfo>& snapshots);
