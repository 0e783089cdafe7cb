// The backup run's set-up (its steps 1 to 26): from an accepted backup job to running transmitters,
// in a fixed order: the sleep preventer, the data channel and the completion port workers, the
// backup flags, the appliance's snapshot names, the control-file housekeeping and the disk metadata,
// the transfer settings, the start notice, the snapshots and their check, the open files and writer
// metadata, the data channel's connection and the disk extents, the local cache, the ignore lists and
// one transmitter per volume. Functions for the cycle's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/backup_run.h"
#include "agent/cycle/cycle_state.h"

// Runs the steps on `state` and `run` after the dispatch accepted a backup job (run.jobMessageId);
// 0 when the transmitters run, else the code of the step that ended the run (what it made stays in
// `run` for the end steps).
AgentMainResult RunBackupSetup(CycleState& state, BackupRun& run);

// The snapshot check's text, none when it passes: the check fails when no set was created or the
// snapshot count differs from the number of volumes whose file system is exactly "NTFS". Then
// "Failed Backup - Could not create snapshot" with " (<failure text>)" when no set was created and the
// text is not empty, or ", reason: count of volumes (<all volumes>) and Snapshots (<count>) do not
// match" when the counts differ.
std::optional<std::string> SnapshotCheckFailure(const std::vector<VolumeEx>& volumes, bool created,
                                                std::uint32_t snapshotCount, const std::string& failureText);

// The start notice's title and text, as event 100 carries them: the start time ("%F %T", local
// time), the volumes' uuids, the target server, the cloud (data channel) server and the mode.
std::wstring StartNoticeTitle(const std::wstring& modeText);
std::wstring StartNoticeText(const std::string& startTime, const std::vector<VolumeEx>& volumes,
                             const std::string& targetServer, const std::string& cloudServer,
                             const std::wstring& modeText);
