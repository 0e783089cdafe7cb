#include "agent/volumes/backup_volumes.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>

#include "agent/volumes/platform_info.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/processes/run_command.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/paths/drive_number.h"
#include "winsim/storage/volume_queries.h"

namespace {

std::string WithoutTrailingBackslash(std::string text) {
  if (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

std::string DrivePart(const std::string& mountPath) { return mountPath.substr(0, mountPath.find(':')); }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return ToLowerCopy(a) == ToLowerCopy(b); }

}  // namespace

CBackupVolumes::CBackupVolumes() {
  CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
  backupVolumesText_ = cfg.GetValue("BACKUP_VOLUMES");
  const int drive = winsim::PathGetDriveNumberW(Utf8ToWide(cfg.GetValue("LOCAL_CACHE_PATH")));
  if (drive >= 0) localCacheDrive_ = std::string(1, static_cast<char>('A' + drive));
  for (std::string piece : SplitAndTrim(backupVolumesText_, ";,")) {
    std::string::size_type colon = piece.find(':');
    if (colon != std::string::npos) piece.resize(colon);
    for (char& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    selectedEntries_.push_back(piece);
  }
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"User configured Volumes to backup: %d \r\n", static_cast<int>(selectedEntries_.size()));
  if (!selectedEntries_.empty()) {
    log.LogInfo(kLogToFile, L"User defined Volumes %S will be backed up. \r\n", JoinStrings(selectedEntries_, ", "));
  }
  ignoreMountText_ = cfg.GetValue("IGNORE_MOUNT");
  for (std::string piece : SplitAndTrim(ignoreMountText_, ";,")) {
    // A path is matched literally (written with single or doubled backslashes, so pairs are made
    // single before the trailing one goes); other expression characters keep their meaning.
    ReplaceAll(piece, "\\\\", "\\");
    piece = WithoutTrailingBackslash(piece);
    ReplaceAll(piece, "\\", "\\\\");
    auto expression =
        std::make_shared<boost::regex>(piece, boost::regex::perl | boost::regex::icase | boost::regex::no_except);
    ignoreEntries_.push_back(piece);
    ignoreExpressions_.push_back(expression->status() == 0 ? expression : nullptr);
  }
  excludeUnsupported_ =
      cfg.HasKey("EXCLUDE_UNSUPPORTED_VSS_VOLUMES") && EqualsIgnoringCase(cfg.GetValue("EXCLUDE_UNSUPPORTED_VSS_VOLUMES"), "true");
}

bool CBackupVolumes::IsVolumeSelected(const std::vector<std::string>& mountPaths, bool log) const {
  if (selectedEntries_.empty()) return true;
  for (const std::string& path : mountPaths) {
    const std::string drive = DrivePart(path);
    for (const std::string& entry : selectedEntries_) {
      if (drive == entry) return !IsIgnored(mountPaths, log);
    }
  }
  return false;
}

bool CBackupVolumes::IsIgnored(const std::vector<std::string>& mountPaths, bool log) const {
  for (std::size_t i = 0; i < ignoreExpressions_.size(); ++i) {
    if (!ignoreExpressions_[i]) continue;
    for (const std::string& path : mountPaths) {
      const std::string bare = WithoutTrailingBackslash(path);
      bool matched = false;
      try {
        matched = boost::regex_match(bare, *ignoreExpressions_[i]);
      } catch (const std::runtime_error&) {  // an expression too complex for this path
        matched = false;
      }
      if (!matched) continue;
      if (log) {
        CLogManager::GetInstance().LogInfo(kLogToFile, L"User defined mount point %S will be ignored because of: %S \r\n",
                                           bare, ignoreEntries_[i]);
      }
      return true;
    }
  }
  return false;
}

bool CBackupVolumes::IsLocalCacheVolume(const std::vector<std::string>& mountPaths) const {
  if (localCacheDrive_.empty() || !selectedEntries_.empty()) return false;
  for (const std::string& path : mountPaths) {
    if (EqualsIgnoringCase(WithoutTrailingBackslash(DrivePart(path)), localCacheDrive_)) return true;
  }
  return false;
}

bool CBackupVolumes::IsUnsupportedByVss(const std::vector<std::string>& mountPaths) const {
  if (!excludeUnsupported_) return false;
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring tool = CPlatformInfo::GetInstance().GetSnapshotToolFileName();
  for (const std::string& path : mountPaths) {
    const std::string bare = WithoutTrailingBackslash(path);
    std::wstring volumePath;
    if (winsim::GetVolumePathNameW(Utf8ToWide(bare), &volumePath) != winsim::kErrorSuccess) {
      log.LogInfo(kLogToFile, L"Can't get volume path name for %S \r\n", bare);
      return false;
    }
    RunCommand run;
    const int result = run.RunTool(tool, L"-isup " + QuoteCommandLineArgument(Utf8ToWide(bare)));
    const std::uint16_t low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(result) & 0xFFFF);
    if (low == 0x230C || low == 0x230E || low == 0x232C) {
      log.LogInfo(kLogToFile,
                  L"Mount point %S will be excluded because it is not supported by Volume Shadow Copy Service and "
                  L"not in BACKUP_VOLUMES \r\n",
                  bare);
      return true;
    }
    if (low != 0) {
      log.LogInfo(kLogToFile,
                  L"VSS returned not S_OK, NESTED_VOLUME_LIMIT or VOLUME_NOT_SUPPORTED for Mount point %S, but %i  \r\n",
                  bare, static_cast<int>(static_cast<std::int16_t>(low)));
    }
  }
  return false;
}

std::wstring GetApplianceAddress() {
  const std::string server = CConfigFile::GetInstance("default", "rezeze.cfg").GetValue("SERVER");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (server.empty() || ::getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Failed to get host IP address \r\n");
    return {};
  }
  std::string last;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char host[128];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) last = host;
  }
  ::freeaddrinfo(found);
  return Utf8ToWide(last);
}

std::wstring QuoteCommandLineArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand as written.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}
