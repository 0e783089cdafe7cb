/*
 * Collects paths from several sources in separate pending lists, then sorts them by volume and
 * mount point in MapToSnapshots. Excluded ids have to be added before LoadWriterFiles, which reads
 * them while expanding metadata. Paths must be added before MapToSnapshots, since it drains the
 * lists; anything added later stays pending until another call.
 */
#include "agent/snapshots/writer_helper.h"

#include <algorithm>
#include <cwctype>

#include "agent/snapshots/agent_files.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/storage/volume_queries.h"

namespace writer_parser {
namespace {

// Relative to the system folder. AddRegistryHiveFiles adds two log names to each of the 13
// entries, so one call yields 39 paths.
const wchar_t* const kHiveNames[] = {
    L"config\\default",         L"config\\sam",          L"config\\security",         L"config\\software",
    L"config\\system",          L"config\\components",   L"config\\bbi",              L"config\\regback\\default",
    L"config\\regback\\sam",    L"config\\regback\\security", L"config\\regback\\software", L"config\\regback\\system",
    L"config\\regback\\bbi",
};

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The mount point that holds `path`, without its trailing backslash: the volume path the system names
// for it, or else the text up to and including the first ':'.
std::wstring RootOf(const std::wstring& path) {
  // For example, "C:\Windows\x" on a plain C: drive gives "C:". The backslash is removed because
  // the keys of volumeByMount_ are stored without it, and the lookup would miss otherwise.
  std::wstring root;
  if (winsim::GetVolumePathNameW(path, &root) == winsim::kErrorSuccess) return RemoveTrailingBackslash(root);
  const std::size_t colon = path.find(L':');
  return colon == std::wstring::npos ? std::wstring() : path.substr(0, colon + 1);
}

}  // namespace

// Compares lower-cased characters one by one, so "C:" and "c:" are the same key in the maps that
// use it.
bool CaseInsensitiveLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return std::towlower(x) < std::towlower(y);
  });
}

// Despite the name, these are writer ids. They are lower-cased because the metadata readers
// lower-case only their own side of the comparison. Sorting comes before unique, which removes
// just adjacent duplicates.
void CWriterHelper::AddPaths(const std::vector<std::wstring>& ids) {
  for (const std::wstring& id : ids) excludedIds_.push_back(Lower(id));
  std::sort(excludedIds_.begin(), excludedIds_.end());
  excludedIds_.erase(std::unique(excludedIds_.begin(), excludedIds_.end()), excludedIds_.end());
}

void CWriterHelper::AddPathText(const std::string& text) {
  std::vector<std::wstring> ids;
  for (const std::string& piece : SplitAndTrim(text, ";,")) {
    std::wstring id;
    // Going through unsigned char keeps bytes from 0x80 up positive: 0xE9 becomes U+00E9 instead
    // of a sign-extended value.
    for (unsigned char byte : piece) id += static_cast<wchar_t>(byte);
    ids.push_back(std::move(id));
  }
  AddPaths(ids);
}

bool CWriterHelper::LoadWriterFiles(int versionCode, const std::wstring& toolPath) {
  query_ = std::make_unique<CWriterQuery>(versionCode, toolPath);
  auto [ok, files] = query_->QueryWriterComponents();
  // Runs even when the query failed, because a failed second attempt can still have left usable
  // metadata. The result then tells the caller that the list may be incomplete.
  for (const std::wstring& file : files) {
    std::vector<std::wstring> paths = query_->ExpandFileSpecs(file, excludedIds_);
    writerFiles_.insert(writerFiles_.end(), paths.begin(), paths.end());
  }
  return ok;
}

// Moves the strings out, so the caller's vector is empty afterwards.
void CWriterHelper::AddFiles(std::vector<std::wstring>& files) {
  extraFiles_.insert(extraFiles_.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  files.clear();
}

// Paths are added without checking that the files exist.
void CWriterHelper::AddRegistryHiveFiles(const std::wstring& systemFolder) {
  for (const wchar_t* name : kHiveNames) {
    hiveFiles_.push_back(JoinPathLong(systemFolder, name));
    hiveFiles_.push_back(JoinPathLong(systemFolder, std::wstring(name) + L".log1"));
    hiveFiles_.push_back(JoinPathLong(systemFolder, std::wstring(name) + L".log2"));
  }
}

void CWriterHelper::AddBootStatFiles(const std::wstring& windowsFolder) {
  bootFiles_.push_back(JoinPathLong(windowsFolder, L"bootstat.dat"));
  bootFiles_.push_back(JoinPathLong(windowsFolder, L"AppCompat\\Programs\\Amcache.hve"));
}

void CWriterHelper::LoadForceIncludeFile(const std::wstring& path) {
  const std::optional<std::string> bytes = snapshot_files::ReadBytes(path);
  // An unreadable file is not an error: no forced paths are added.
  if (!bytes) return;
  snapshot_files::ForEachLine(snapshot_files::FromUtf16Le(*bytes), false,
                              [&](const std::wstring& line) { forcedFiles_.push_back(line); });
}

void CWriterHelper::MapToSnapshots(const std::vector<VolumeEx>& volumes, const std::vector<SnapshotInfo>& snapshots) {
  for (const VolumeEx& volume : volumes)
    for (const std::string& mount : volume.volume.mountPointNames)
      volumeByMount_[RemoveTrailingBackslash(AssignWideFromUtf8(mount))] = RemoveTrailingBackslash(volume.objectName);

  // A later snapshot of the same volume overwrites an earlier one, so the order of `snapshots`
  // decides which device is used.
  std::map<std::wstring, std::wstring, CaseInsensitiveLess> deviceByVolume;
  for (const SnapshotInfo& snapshot : snapshots)
    deviceByVolume[RemoveTrailingBackslash(snapshot_files::WidenToolText(snapshot.sourceVolumeName))] =
        RemoveTrailingBackslash(snapshot_files::WidenToolText(snapshot.shadowCopyDeviceName));
  for (const auto& [mount, volume] : volumeByMount_) {
    auto device = deviceByVolume.find(volume);
    // A mount point whose volume has no snapshot still gets an entry, with an empty device name,
    // so callers must check for that.
    snapshotByMount_[mount] = device == deviceByVolume.end() ? std::wstring() : device->second;
  }

  for (std::vector<std::wstring>* list : {&writerFiles_, &hiveFiles_, &extraFiles_, &forcedFiles_, &bootFiles_}) {
    for (std::wstring& path : *list) {
      auto volume = volumeByMount_.find(RootOf(path));
      if (volume == volumeByMount_.end()) continue;
      filesByVolume_[volume->second][volume->first].push_back(std::move(path));
    }
    // The strings were moved out above, so the list is emptied to keep a second call from filing
    // the leftovers.
    list->clear();
  }
  for (auto& [volume, mounts] : filesByVolume_)
    for (auto& [mount, files] : mounts) {
      // The comparison is exact: "config\SAM" from a writer and "config\sam" from the hive list
      // both stay, although the map keys ignore case.
      std::sort(files.begin(), files.end());
      files.erase(std::unique(files.begin(), files.end()), files.end());
    }
}

}  // namespace writer_parser
