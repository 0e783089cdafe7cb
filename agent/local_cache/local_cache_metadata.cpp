/*
 * Maps the cache path to a host folder, makes a "meta" folder in it and writes one JSON record per
 * protected system there. The id is checked first, then the path, then the folder, so a refused id
 * or an unreachable path leaves nothing on disk. Each failure is logged where it happens and comes
 * back as false, which CreateLocalCache treats as a warning and not as a reason to give up the
 * cache.
 */
#include "agent/local_cache/local_cache_metadata.h"

#include <picojson.h>

#include <mutex>
#include <system_error>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/file_name_component.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/shares/net_shares.h"
#include "winsim/text/utf.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// The system's text for `code` (network codes included) without the CR LF it ends with.
std::wstring ErrorText(std::uint32_t code) {
  // A code without a system text, or with one made only of line ends, ends up empty here and is
  // shown as "error " and its number.
  std::wstring text = winsim::Utf16ToWide(winsim::NetSystemMessage(code));
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text.empty() ? L"error " + std::to_wstring(code) : text;
}

// Truncates in place, so a write that fails midway leaves a short file. `error` keeps the first
// failure, and the steps after it are skipped.
bool WriteWhole(const std::string& path, const std::string& content) {
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::OpenOptions options;
  options.access = winsim::FileAccess::write;
  options.create = true;
  options.truncate = true;
  options.noFollow = true;
  winsim::UniqueFd file;
  int error = files.Open(path, options, &file);
  if (error == 0) error = winsim::WriteAll(files, file.get(), content.data(), content.size());
  // Close is part of the check because some file systems report a failed write only then.
  if (error == 0) error = file.Close();
  if (error == 0) return true;
  Log().LogWarning(kLogToFile, L"Cannot write %S (0x%08lx)\r\n", voduzo::EscapeOutsideText(path),
                   winsim::Win32ErrorFromErrno(error));
  return false;
}

}  // namespace

std::optional<std::filesystem::path> ResolveLocalCachePath(std::string_view cachePath) {
  // The library resolves shares the same way in its own process: only a connected share is reached.
  static std::once_flag once;
  // The resolver has to be set before the first path is resolved; call_once also holds back other
  // threads until that is done.
  std::call_once(once, [] { winsim::SetShareResolver(winsim::ResolveConnectedShare); });
  return winsim::ResolveWindowsPath(cachePath);
}

bool WriteLocalCacheMetadata(const std::string& cachePath, const LocalCacheMetadata& metadata) {
  // For log lines only: the folder as the user would write it, "D:\lc" giving "D:\lc\meta" and
  // "D:\" giving "D:\meta". The file calls use `folder` below.
  std::string metaText = cachePath;
  if (!metaText.empty() && metaText.back() != '\\') metaText += '\\';
  metaText += "meta";
  // The id becomes part of the file name, so a separator in it could lead out of the "meta"
  // folder.
  if (!IsSafeFileNameComponent(metadata.ps_id)) {
    Log().LogWarning(kLogToFile, L"Protected system id \"%S\" cannot name a metadata file\r\n",
                     voduzo::EscapeOutsideText(metadata.ps_id));
    return false;
  }
  const std::optional<std::filesystem::path> root = ResolveLocalCachePath(cachePath);
  if (!root) {
    Log().LogError(kLogToFile, L"Cannot create metadata directory : %S Error: %s\r\n",
                   voduzo::EscapeOutsideText(metaText), ErrorText(winsim::kErrorBadNetPath));
    return false;
  }
  const std::filesystem::path folder = *root / "meta";
  std::error_code error;
  // A failed check counts as a missing folder. create_directories then sets `error` anew, so the
  // old value does not leak into the test below.
  if (!std::filesystem::is_directory(folder, error)) {
    Log().LogVerbose(kLogToFile, L"Metadata directory does not exist, creating...\r\n");
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder)) {
      // With no error but still no directory, ENOTDIR stands in so that the line names a cause.
      const int code = error ? error.value() : ENOTDIR;
      Log().LogError(kLogToFile, L"Cannot create metadata directory : %S Error: %s\r\n",
                     voduzo::EscapeOutsideText(metaText), ErrorText(winsim::Win32ErrorFromErrno(code)));
      return false;
    }
    Log().LogVerbose(kLogToFile, L"Metadata directory created successfully.\r\n");
  }
  // picojson keeps an object as a sorted map, so the file lists os_name first whatever the order
  // of these assignments.
  picojson::object record;
  record["ps_id"] = picojson::value(metadata.ps_id);
  record["ps_name"] = picojson::value(metadata.ps_name);
  record["os_name"] = picojson::value(metadata.os_name);
  record["remote_url"] = picojson::value(metadata.remote_url);
  // An id of "42" gives "ps-42.json": systems sharing a cache keep separate files, and the same id
  // overwrites its own.
  const std::string file = (folder / ("ps-" + metadata.ps_id + ".json")).string();
  return WriteWhole(file, picojson::value(record).serialize(true));
}
