/*
 * Finds, renames and deletes one system's control files, with the file names themselves as the
 * only record of what is marked. Each pass takes its names from ListControlFiles and works on that
 * snapshot, so renaming does not disturb the directory walk. Marking appends a suffix, unmarking
 * cuts it off, and expiry groups the marked names by volume and judges each group by its newest
 * write time. The passes share no state in memory.
 */
#include "agent/volume_model/control_files/control_file_housekeeping.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "agent/volume_model/control_files/control_file_names.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "common/util/file_name_component.h"
#include "winsim/clock/clock.h"
#include "winsim/files/file_system.h"
#include "winsim/storage/file_operations.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kMark[] = L".dlt";
// Length of kMark without its terminator; UnmarkControlFiles cuts this many characters, so the two
// must change together.
constexpr std::size_t kMarkChars = 4;
constexpr double kSecondsPerDay = 86400.0;

CLogManager& Log() { return CLogManager::GetInstance(); }

std::string PathOf(const std::wstring& name) { return WideToUtf8(GetModuleDirectory() + name); }

// As MoveFile: an existing target is not replaced.
bool MoveControlFile(const std::wstring& from, const std::wstring& to) {
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::FileStatus status;
  // Stat gives 0 when the target exists. A file whose marked twin is still there therefore stays
  // unmarked, and both remain.
  if (files.Stat(PathOf(to), &status) == 0) return false;
  return files.Rename(PathOf(from), PathOf(to)) == 0;
}

void DeleteControlFile(const std::wstring& name) { winsim::CurrentFileSystem().Unlink(PathOf(name)); }

std::optional<std::chrono::system_clock::time_point> LastWriteTime(const std::wstring& name) {
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(fs::path(PathOf(name)), error);
  if (error) return std::nullopt;
  // File times use their own clock; they are converted so that they can be subtracted from the
  // calendar time.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

}  // namespace

std::vector<std::wstring> ListControlFiles(const std::wstring& systemGuid, const std::wstring& pattern) {
  if (!IsSafeFileNameComponent(systemGuid)) {
    Log().LogError(kLogToFile, L"Control file housekeeping refused: the system GUID is not a safe file name part.\r\n");
    return {};
  }
  // The GUID is compared as a literal prefix and only the rest goes through the wildcard match:
  // for "G_K_lsn.bin" and "*.bin" the matcher sees "K_lsn.bin".
  const std::wstring prefix = FoldCase(systemGuid + L"_");
  const std::wstring folded = FoldCase(pattern);
  std::vector<std::wstring> names;
  std::error_code error;
  // An error ends the walk without a report: a folder that cannot be opened gives an empty list, a
  // later failure the names found so far.
  for (fs::directory_iterator it(fs::path(WideToUtf8(GetModuleDirectoryNoSlash())), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code statusError;
    // symlink_status does not follow links, so a link to a regular file is skipped as well.
    if (it->symlink_status(statusError).type() != fs::file_type::regular) continue;
    std::wstring name;
    try {
      name = Utf8ToWide(it->path().filename().string());
    } catch (const std::range_error&) {
      continue;  // not a name this system made
    }
    const std::wstring key = FoldCase(name);
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (winsim::MatchesWildcard(folded, std::wstring_view(key).substr(prefix.size()))) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting gives the passes and their log lines a fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

void MarkControlFilesForDeletion(const std::vector<std::wstring>& volumeIds, const std::wstring& systemGuid,
                                 bool fullMode, bool singleHashFile) {
  const std::vector<std::wstring> files = ListControlFiles(systemGuid, L"*.bin");
  if (files.empty()) return;
  // Holds folded names, so lookups must fold too. With no volume ids it stays empty, and all
  // listed files are deleted or marked.
  std::set<std::wstring> keep;
  for (const std::wstring& id : volumeIds) {
    const std::wstring base = MakeControlFileBase(id, systemGuid);
    if (fullMode) {
      keep.insert(FoldCase(MakeControlFileName(base, kKindTransferBitmap)));
    } else {
      // Leaving out "scratchhash" relies on it being last in the table: of 10 kinds, a single hash
      // file keeps indexes 0 to 8.
      const std::size_t kinds = std::size(kControlFileKinds) - (singleHashFile ? 1 : 0);
      for (std::size_t k = 0; k < kinds; ++k) keep.insert(FoldCase(MakeControlFileName(base, kControlFileKinds[k])));
    }
    for (const wchar_t* kind : kVerificationBitmapKinds) keep.insert(FoldCase(MakeControlFileName(base, kind)));
  }
  for (const std::wstring& name : files) {
    if (keep.count(FoldCase(name)) != 0) continue;
    if (fullMode) {
      Log().LogRaw(kLogToFile, L"Delete control file \"%s\".\r\n", name);
      DeleteControlFile(name);
    } else if (MoveControlFile(name, name + kMark)) {
      Log().LogRaw(kLogToFile, L"Control file \"%s\" marked for deletion.\r\n", name);
    } else {
      Log().LogRaw(kLogToFile, L"Unable to mark control file \"%s\" for deletion.\r\n", name);
    }
  }
}

void UnmarkControlFiles(const std::wstring& systemGuid, const std::vector<std::wstring>& volumeIds) {
  const std::vector<std::wstring> files = ListControlFiles(systemGuid, L"*.dlt");
  if (files.empty()) return;
  std::vector<std::wstring> keys;
  // An id without braces yields no key, so its files stay marked.
  for (const std::wstring& id : volumeIds)
    if (std::optional<std::wstring> key = GetVolumeKey(id)) keys.push_back(FoldCase(*key));
  for (const std::wstring& name : files) {
    const std::wstring folded = FoldCase(name);
    for (const std::wstring& key : keys) {
      if (folded.find(key) == std::wstring::npos) continue;
      if (!MoveControlFile(name, name.substr(0, name.size() - kMarkChars)))
        Log().LogWarning(kLogToFile, L"Unable to remove deletion mark from the \"%s\" file.\r\n", name);
      // One matching key is enough; the file gets a single attempt, even when the rename fails.
      break;
    }
  }
}

void DeleteExpiredControlFiles(const std::wstring& systemGuid, unsigned days) {
  const std::vector<std::wstring> marked = ListControlFiles(systemGuid, L"*.dlt");
  if (marked.empty()) return;
  // A volume's files expire as one set, so that a recent file protects the older ones beside it.
  std::map<std::wstring, std::vector<std::wstring>> groups;
  for (const std::wstring& name : marked)
    if (std::optional<std::wstring> key = GetControlFileVolumeKey(name, systemGuid))
      groups[FoldCase(*key)].push_back(name);
  const auto now = winsim::CalendarNow();
  for (const auto& [key, names] : groups) {
    std::optional<std::chrono::system_clock::time_point> newest;
    for (const std::wstring& name : names)
      if (auto written = LastWriteTime(name); written && (!newest || *written > *newest)) newest = written;
    // With no readable write time the age is unknown, and the set is kept.
    if (!newest) continue;
    const double age = std::chrono::duration<double>(now - *newest).count() / kSecondsPerDay;
    // Age is a fraction of days since the last write, not since marking. With days 14, files
    // written 20 and 3 days ago give age 3 and both stay; at 13.9 they still stay, at 14.0 both
    // go.
    if (age < static_cast<double>(days)) continue;
    for (const std::wstring& name : names) {
      Log().LogRaw(kLogToFile, L"Delete control file \"%s\".\r\n", name);
      DeleteControlFile(name);
    }
  }
}

void DeleteStateFiles(const std::wstring& systemGuid) {
  // The pattern ends in ".bin", so state files already marked ".dlt" are left to the expiry pass.
  for (const std::wstring& name : ListControlFiles(systemGuid, L"*_state.bin")) DeleteControlFile(name);
}
