// KorrHandOff: one Korr run's hand-off of its volumes, one after the other: the volume's files in the
// agent folder, the change detection on its newest snapshot against its baseline, the export to
// Vuva.dir and, when that took the changes, the new baseline. The object refers to the run's snapshot
// manager, patterns and stop event, which outlive it; it runs on the service's worker thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/change_detection/agent_korr.h"
#include "agent/change_detection/file_rules.h"
#include "agent/snapshots/snapshot_mgr.h"
#include "agent/snapshots/writer_helper.h"
#include "agent/volume_model/block_file_list.h"
#include "agent/volume_model/control_files/binary_file.h"
#include "winsim/sync/sync.h"

namespace korr {

// What Korr mode's size-failure line names (the transmitter's files name the transmitter).
inline constexpr const wchar_t* kSizeLinePrefix = L"AgentKorr::`anonymous-namespace'";

// The volume's id: the text between the first "{" and the next "}" of the GUID path, every '-' made
// '_'; nothing, after a WARN naming the path, when it holds no such braces.
std::optional<std::wstring> ExtractBracedId(const std::wstring& guidPath);

// A volume's control files in the agent folder, "<id>_<kind>.bin" (its lists are "<id>_<list>.csv").
struct KorrVolumeFiles {
  std::wstring lsn;               // this run's LSNs, written by the change detection
  std::wstring scratchLsn;        // the LSNs of the last successful hand-off: the baseline
  std::wstring ignoreBitmap;      // the clusters this run ignored
  std::wstring ignoreBitmapLast;  // those of the last successful hand-off
};
KorrVolumeFiles MakeKorrVolumeFiles(const std::wstring& id);

// Opens or creates `fileName` and gives it exactly recordCount LSN records; false after its ERROR.
bool OpenControlFile(const std::wstring& fileName, std::int64_t recordCount);
// Initialises `lsnFile` and maps it on `fileName`; false after its ERROR.
bool OpenLsnFile(CLsnFile& lsnFile, const std::wstring& fileName);
// Creates `list` anew as "<id><suffix>" (of the GUID path's id), UTF-8 with a byte-order mark, when
// `key` is null or its rezeze.cfg value is exactly "true"; otherwise, or when it cannot be created,
// the list stays closed and what is written to it is dropped.
void OpenBlockListFile(const char* key, const wchar_t* suffix, const std::wstring& guidPath, CFileList& list);

// Makes this run's files the volume's baseline: both copies (the ignore bitmap over the last one, the
// LSN file over the scratch LSN file) are written and flushed before either replaces its target, the
// LSN file's last. False after an ERROR when a copy fails; the scratch LSN file is then the old one.
bool CommitKorrBaseline(const KorrVolumeFiles& files);

class KorrHandOff {
 public:
  // Reads USE_ZIROVAD; the writer-file collection stays empty in Korr mode.
  KorrHandOff(SnapshotMgr& snapshots, const IgnorePatterns& patterns, const winsim::Event& stop);

  // The volume's hand-off: true when Vuva.dir took its changes and the baseline is this run's. A
  // volume that fails keeps its previous baseline; a failed first hand-off leaves no scratch LSN file,
  // so the next run is a first run again.
  bool HandOffVolume(const AgentKorr::VolumeInfo& volume);

 private:
  bool HandOff(const AgentKorr::VolumeInfo& volume, const std::vector<SnapshotInfo>& snapshots, newNTFS& reader,
               const std::wstring& device, const KorrVolumeFiles& files, bool firstRun);

  std::wstring folder_;
  SnapshotMgr& snapshots_;
  const IgnorePatterns& patterns_;
  const winsim::Event& stop_;
  bool useZirovad_ = false;
  writer_parser::CWriterHelper writers_;
  AgentKorr korr_;
};

}  // namespace korr
