/*
 * Decides which volumes a backup takes, from settings read once in the constructor and from
 * questions put to the system for each volume. The constructor turns the settings into drive
 * entries, ignore expressions, a cache drive and a flag, and the const methods check a volume's
 * mount paths, object name or disk extents against them. An empty list of selected drives changes
 * the rules: every volume then counts as selected, and the local cache and recovery iSCSI checks
 * come into force. The free functions at the end resolve the appliance's address and quote
 * arguments for the snapshot tool.
 */
#include "agent/volumes/backup_volumes.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>

#include "agent/platform/platform_info.h"
#include "agent/volume_model/unique_handle.h"
#include "agent/volumes/volume_marker.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/processes/run_command.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/paths/drive_number.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/storage_services.h"
#include "winsim/storage/volume_queries.h"

namespace {

std::string WithoutTrailingBackslash(std::string text) {
  if (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

// "C:\data" gives "C", so a folder mount counts under the drive it hangs on. A path without a
// colon comes back whole.
std::string DrivePart(const std::string& mountPath) { return mountPath.substr(0, mountPath.find(':')); }

// Builds a new text and searches on behind each match, so inserted text is not searched again;
// doubling backslashes in place would otherwise never finish. For the same reason `from` must not
// be empty.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  text = std::move(out.append(text, start));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return ToLowerCopy(a) == ToLowerCopy(b); }

}  // namespace

CBackupVolumes::CBackupVolumes() {
  CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
  backupVolumesText_ = cfg.GetValue(setting::kBackupVolumes);
  const int drive = winsim::PathGetDriveNumberW(Utf8ToWide(cfg.GetValue(setting::kLocalCachePath)));
  // Drive numbers start at 0 for A, so "D:\cache" gives 3 and then "D". A path without a drive
  // gives a negative number and leaves the cache drive empty, which turns IsLocalCacheVolume off.
  if (drive >= 0) localCacheDrive_ = std::string(1, static_cast<char>('A' + drive));
  // Entries are cut at the colon and put in upper case: "c:\; d" becomes "C" and "D".
  // IsVolumeSelected compares them exactly, so mount paths must carry their drive letter in upper
  // case.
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
  ignoreMountText_ = cfg.GetValue(setting::kIgnoreMount);
  for (std::string piece : SplitAndTrim(ignoreMountText_, ";,")) {
    // A path is matched literally (written with single or doubled backslashes, so pairs are made
    // single before the trailing one goes); other expression characters keep their meaning.
    ReplaceAll(piece, "\\\\", "\\");
    piece = WithoutTrailingBackslash(piece);
    ReplaceAll(piece, "\\", "\\\\");
    auto expression =
        std::make_shared<boost::regex>(piece, boost::regex::perl | boost::regex::icase | boost::regex::no_except);
    ignoreEntries_.push_back(piece);
    // With no_except a malformed expression reports a status instead of throwing. It is stored as
    // null, not dropped, so that ignoreExpressions_ and ignoreEntries_ keep matching indexes;
    // IsIgnored skips it.
    ignoreExpressions_.push_back(expression->status() == 0 ? expression : nullptr);
  }
  excludeUnsupported_ =
      cfg.HasKey("EXCLUDE_UNSUPPORTED_VSS_VOLUMES") && EqualsIgnoringCase(cfg.GetValue("EXCLUDE_UNSUPPORTED_VSS_VOLUMES"), "true");
}

// Without selected entries the answer is true at once and the ignore list is not consulted here.
bool CBackupVolumes::IsVolumeSelected(const std::vector<std::string>& mountPaths, bool log) const {
  if (selectedEntries_.empty()) return true;
  for (const std::string& path : mountPaths) {
    const std::string drive = DrivePart(path);
    for (const std::string& entry : selectedEntries_) {
      // The first matching drive settles the answer, but the ignore check looks at all mount
      // paths. A volume on C: is therefore refused when its second mount path is on the ignore
      // list.
      if (drive == entry) return !IsIgnored(mountPaths, log);
    }
  }
  return false;
}

// One match between any expression and any mount path is enough. The log flag affects the message
// alone, not the result.
bool CBackupVolumes::IsIgnored(const std::vector<std::string>& mountPaths, bool log) const {
  for (std::size_t i = 0; i < ignoreExpressions_.size(); ++i) {
    if (!ignoreExpressions_[i]) continue;
    for (const std::string& path : mountPaths) {
      const std::string bare = WithoutTrailingBackslash(path);
      bool matched = false;
      try {
        // The expression must cover the whole path: an entry for D:\data leaves D:\data\sub alone.
        // The trailing backslash is gone from both sides, so it cannot spoil a match.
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

// An explicit drive selection overrides this exclusion, so the cache drive can still be backed up
// by naming it.
bool CBackupVolumes::IsLocalCacheVolume(const std::vector<std::string>& mountPaths) const {
  if (localCacheDrive_.empty() || !selectedEntries_.empty()) return false;
  for (const std::string& path : mountPaths) {
    if (EqualsIgnoringCase(WithoutTrailingBackslash(DrivePart(path)), localCacheDrive_)) return true;
  }
  return false;
}

// Runs the snapshot tool for each mount path until one is reported as unsupported, and does
// nothing unless the exclusion is configured.
bool CBackupVolumes::IsUnsupportedByVss(const std::vector<std::string>& mountPaths) const {
  if (!excludeUnsupported_) return false;
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring tool = CPlatformInfo::GetInstance().GetSnapshotToolFileName();
  for (const std::string& path : mountPaths) {
    const std::string bare = WithoutTrailingBackslash(path);
    std::wstring volumePath;
    if (winsim::GetVolumePathNameW(Utf8ToWide(bare), &volumePath) != winsim::kErrorSuccess) {
      log.LogInfo(kLogToFile, L"Can't get volume path name for %S \r\n", bare);
      // A path that cannot be resolved ends the check for the whole volume, which then counts as
      // supported; later paths are not tried.
      return false;
    }
    RunCommand run;
    const int result = run.RunTool(tool, L"-isup " + QuoteCommandLineArgument(Utf8ToWide(bare)));
    // Only the low 16 bits of the result are compared, so 0x8004230C and a bare 0x230C are treated
    // alike.
    const std::uint16_t low = static_cast<std::uint16_t>(static_cast<std::uint32_t>(result) & 0xFFFF);
    if (low == 0x230C || low == 0x230E || low == 0x232C) {
      log.LogInfo(kLogToFile,
                  L"Mount point %S will be excluded because it is not supported by Volume Shadow Copy Service and "
                  L"not in BACKUP_VOLUMES \r\n",
                  bare);
      return true;
    }
    // Other codes are logged and do not exclude the volume; the next path is still tried. The
    // value is printed as signed, so 0xFFFF shows as -1.
    if (low != 0) {
      log.LogInfo(kLogToFile,
                  L"VSS returned not S_OK, NESTED_VOLUME_LIMIT or VOLUME_NOT_SUPPORTED for Mount point %S, but %i  \r\n",
                  bare, static_cast<int>(static_cast<std::int16_t>(low)));
    }
  }
  return false;
}

// Finds a volume that lives in a virtual disk file on a volume already accepted. Hosts missing
// from acceptedNames are not noticed, so the result depends on the order in which the caller
// accepts volumes.
bool CBackupVolumes::IsInSnapshotSetConflict(const std::wstring& objectName,
                                             const std::vector<std::wstring>& acceptedNames) const {
  if (!excludeUnsupported_) return false;
  const int versionCode = CPlatformInfo::GetInstance().GetOsVersionCode();
  if (versionCode <= 4) return false;
  CLogManager& log = CLogManager::GetInstance();
  winsim::StorageHandle root;
  const winsim::WinError openError =
      winsim::CreateFileW(objectName, winsim::kGenericRead, winsim::kFileShareRead | winsim::kFileShareWrite,
                          winsim::kOpenExisting, winsim::kFileFlagBackupSemantics, &root);
  // A volume that cannot be opened counts as a conflict, whereas missing dependency information
  // further down counts as none.
  if (openError != winsim::kErrorSuccess) {
    log.LogError(kLogToFile, L"Unable to open the drive '%s', error: %08X\r\n", objectName, openError);
    return true;
  }
  // Takes over the opened handle until the method returns. The dependency queries themselves go by
  // name.
  volume_loader::CUniqueHandle owner(std::move(root));
  std::uint32_t bufferSize = 56;
  std::uint32_t sizeUsed = 0;
  std::vector<winsim::StorageDependencyEntry> entries;
  winsim::WinError error = winsim::GetStorageDependencyInformation(objectName, bufferSize, &entries, &sizeUsed);
  // The first call reports the needed size in sizeUsed. There is one retry with that size; a
  // second failure of any kind is handled as absent information.
  if (error == winsim::kErrorInsufficientBuffer) {
    log.LogInfo(kLogToFile, L"Resizing the current dependency info buffer, from:%zu to:%u\r\n",
                static_cast<std::size_t>(bufferSize), sizeUsed);
    bufferSize = sizeUsed;
    error = winsim::GetStorageDependencyInformation(objectName, bufferSize, &entries, &sizeUsed);
  }
  if (error != winsim::kErrorSuccess) {
    log.LogInfo(kLogToFile, L"Dependency information for volume '%s' is absent. Code: %08X\r\n", objectName, error);
    return false;
  }
  log.LogInfo(kLogToFile, L"Found %u dependency entries\r\n", static_cast<unsigned>(entries.size()));
  for (const winsim::StorageDependencyEntry& entry : entries) {
    // VHDX disks are considered only from version code 8 on, VHD disks at every version that gets
    // this far.
    const bool virtualDisk = entry.virtualStorageDeviceId == winsim::kVirtualStorageTypeVhd ||
                             (entry.virtualStorageDeviceId == winsim::kVirtualStorageTypeVhdx && versionCode >= 8);
    if (!virtualDisk || (entry.dependencyTypeFlags & winsim::kDependentDiskFlagRemote) != 0 ||
        entry.hostVolumeName.empty())
      continue;
    for (const std::wstring& accepted : acceptedNames) {
      // An exact comparison, including case and a trailing backslash.
      if (accepted != entry.hostVolumeName) continue;
      log.LogInfo(kLogToFile, L"Dependency check failed, parent '%s', child '%s'\r\n", accepted, objectName);
      return true;
    }
  }
  return false;
}

// Recognises such a volume in two ways: by bus type with vendor and product texts in the device
// descriptor, or by a marker on the volume together with an iSCSI session to the appliance that
// serves one of its disks. A failed query gives false, so the volume is not excluded by this
// check.
bool CBackupVolumes::IsRecoveryIscsiVolume(const winsim::StorageHandle& volume, const std::wstring& objectName,
                                           const std::string& systemGuid,
                                           const std::vector<DiskExtent>& extents) const {
  if (!selectedEntries_.empty()) return false;
  CLogManager& log = CLogManager::GetInstance();
  const char query[12] = {};  // StorageDeviceProperty, PropertyStandardQuery
  char header[8] = {};
  std::uint32_t returned = 0;
  // The first query fetches just the 8-byte header, whose second 32-bit value is the size of the
  // full descriptor.
  if (winsim::DeviceIoControl(volume, winsim::kIoctlStorageQueryProperty, query, sizeof query, header, sizeof header,
                              &returned) != winsim::kErrorSuccess ||
      returned < sizeof header) {
    log.LogWarning(kLogToFile, L"Failed to get volume description header for volume %s \r\n", objectName);
    return false;
  }
  std::uint32_t size = 0;
  std::memcpy(&size, header + 4, sizeof size);
  // At least 40 bytes, so the fixed fields read below fit even if the reported size is smaller;
  // the last of them ends at byte 32.
  std::string descriptor(std::max<std::uint32_t>(size, 40), '\0');
  if (winsim::DeviceIoControl(volume, winsim::kIoctlStorageQueryProperty, query, sizeof query, descriptor.data(),
                              static_cast<std::uint32_t>(descriptor.size()), &returned) != winsim::kErrorSuccess ||
      returned < 40) {
    log.LogWarning(kLogToFile, L"Failed to get volume description for volume %s \r\n", objectName);
    return false;
  }
  // Cut to what was really returned, because text() takes the descriptor's size as its limit.
  descriptor.resize(returned);
  auto field = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, descriptor.data() + at, sizeof value);
    return value;
  };
  // A text of the descriptor at `offset`, up to its NUL or the end of what was returned.
  auto text = [&](std::uint32_t offset) {
    // Offset 0 means the device gave no such text; an offset beyond the answer is treated the same
    // way.
    if (offset == 0 || offset >= descriptor.size()) return std::string();
    return std::string(descriptor.c_str() + offset, strnlen(descriptor.c_str() + offset, descriptor.size() - offset));
  };
  const std::uint32_t vendorOffset = field(12);
  const std::uint32_t productOffset = field(16);
  if (field(28) == winsim::kBusTypeIscsi && vendorOffset != 0 && productOffset != 0 &&
      text(vendorOffset).find("Quelmar") != std::string::npos &&
      text(productOffset).find("Pellmor") != std::string::npos) {
    return true;
  }
  if (CPlatformInfo::GetInstance().GetOsVersionCode() < 5 || !MarkerExists(objectName, systemGuid)) return false;
  const std::wstring appliance = GetApplianceAddress();
  std::uint32_t listSize = 0;
  std::vector<winsim::IScsiSession> sessions;
  // Called with size 0 to learn the needed size, so kErrorInsufficientBuffer is the expected
  // answer here. Anything else, even success, ends the check with false.
  if (winsim::GetIScsiSessionListW(&listSize, &sessions) != winsim::kErrorInsufficientBuffer) {
    log.LogWarning(kLogToFile, L"Failed to get iSCSI session count for volume %s \r\n", objectName);
    return false;
  }
  if (winsim::GetIScsiSessionListW(&listSize, &sessions) != winsim::kErrorSuccess) {
    log.LogWarning(kLogToFile, L"Failed to get iSCSI session list for volume %s \r\n", objectName);
    return false;
  }
  for (const winsim::IScsiSession& session : sessions) {
    for (const std::wstring& target : session.targetAddresses) {
      // GetApplianceAddress returns a numeric IPv4 text, so a target listed by host name does not
      // match.
      if (target != appliance) continue;
      std::uint32_t count = 0;
      std::vector<std::uint32_t> devices;
      // The same two-step call for the session's devices, but a failure here skips this target and
      // lets the others be tried.
      if (winsim::GetDevicesForIScsiSessionW(session.id, &count, &devices) != winsim::kErrorInsufficientBuffer ||
          winsim::GetDevicesForIScsiSessionW(session.id, &count, &devices) != winsim::kErrorSuccess)
        continue;
      for (std::uint32_t device : devices) {
        for (const DiskExtent& extent : extents) {
          // The volume qualifies as soon as one of its extents lies on a disk of the session, even
          // if it spans others too.
          if (extent.diskNumber == device) return true;
        }
      }
    }
  }
  return false;
}

// Resolves the configured server on every call, so it can block on name lookup. The result is
// empty when no server is set or the lookup fails.
std::wstring GetApplianceAddress() {
  const std::string server = CConfigFile::GetInstance("default", "rezeze.cfg").GetValue(setting::kServer);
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
    // Each success overwrites the previous one, so the last address in the list is returned.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) last = host;
  }
  ::freeaddrinfo(found);
  return Utf8ToWide(last);
}

std::wstring QuoteCommandLineArgument(const std::wstring& argument) {
  // Backslashes alone need no quoting. An empty argument does, as it would otherwise vanish from
  // the command line; it becomes a pair of quotes.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  // Backslashes are counted and held back until the next character shows how many to write. With
  // one backslash before a quote, 2 * 1 + 1 = 3 are written and then the quote.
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
