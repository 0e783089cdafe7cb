// writer_parser::CWriterHelper: every file change detection must always examine (the writers' own
// files, registry hives with their logs, boot statistics, extra files, "force_include.cfg"), filed
// under the backed-up volume and mount point that hold it, with each mount point's snapshot device.
// Built on the backup cycle's thread, then only read (by the transmitters); held by shared ownership.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/snapshots/snapshot_listing.h"
#include "agent/snapshots/writer_query.h"
#include "agent/volume_model/volume_records.h"

namespace writer_parser {

// Orders wide texts without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

using FilesByMountPoint = std::map<std::wstring, std::vector<std::wstring>, CaseInsensitiveLess>;

class CWriterHelper {
 public:
  CWriterHelper() = default;

  // Excluded writer ids, lower-cased, kept sorted without duplicates. AddPathText splits at ';' and
  // ',' (pieces trimmed, empty ones dropped) and takes each byte as one character.
  void AddPaths(const std::vector<std::wstring>& ids);
  void AddPathText(const std::string& text);
  // Queries the writers' metadata for this Windows version code (13: not determined) and expands
  // every metadata file found into the writer files; the query's ok flag.
  bool LoadWriterFiles(int versionCode, const std::wstring& toolPath);
  // Takes the caller's paths as extra files.
  void AddFiles(std::vector<std::wstring>& files);
  void AddRegistryHiveFiles(const std::wstring& systemFolder);
  void AddBootStatFiles(const std::wstring& windowsFolder);
  // Each LF-ended line of the UTF-16LE file (one CR before the LF dropped) is a forced path.
  void LoadForceIncludeFile(const std::wstring& path);
  // Files every pending path under the volume and mount point that hold it (a path on no backed-up
  // volume is dropped) and maps each mount point to its volume's newest snapshot device.
  void MapToSnapshots(const std::vector<VolumeEx>& volumes, const std::vector<SnapshotInfo>& snapshots);

  const std::map<std::wstring, std::wstring, CaseInsensitiveLess>& volumeByMountPoint() const { return volumeByMount_; }
  const std::map<std::wstring, std::wstring, CaseInsensitiveLess>& snapshotByMountPoint() const { return snapshotByMount_; }
  // Volume object name -> mount point -> files, sorted, without exact duplicates.
  const std::map<std::wstring, FilesByMountPoint, CaseInsensitiveLess>& filesByVolume() const { return filesByVolume_; }
  const std::vector<std::wstring>& excludedWriterIds() const { return excludedIds_; }

 private:
  std::unique_ptr<CWriterQuery> query_;
  std::map<std::wstring, std::wstring, CaseInsensitiveLess> volumeByMount_;
  std::map<std::wstring, std::wstring, CaseInsensitiveLess> snapshotByMount_;
  std::map<std::wstring, FilesByMountPoint, CaseInsensitiveLess> filesByVolume_;
  std::vector<std::wstring> excludedIds_;
  std::vector<std::wstring> writerFiles_;
  std::vector<std::wstring> hiveFiles_;
  std::vector<std::wstring> extraFiles_;
  std::vector<std::wstring> forcedFiles_;
  std::vector<std::wstring> bootFiles_;
};

}  // namespace writer_parser
