/*
 * Compares a freshly collected system description with the one reported before, logs each
 * difference in words and gathers them as bits in SystemChangeFlags. ReportSystemInfoChanges
 * checks the plain fields itself and hands volumes, network interfaces, the boot record and, where
 * supported, excluded volumes to the helpers. These all OR bits into the same flags variable and
 * never clear one, so the result is the union of all checks. Volumes and interfaces are paired by
 * identity, not by list position, and a pair's details are compared only after it is matched.
 */
#include "agent/sysinfo/change_report.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <set>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"
#include "winsim/profile/system_folders.h"

namespace {

const wchar_t* ArchitectureName(int architecture) {
  switch (architecture) {
    case 0: return L"UNKNOWN";
    case 1: return L"x86";
    // Every number other than 0 and 1 prints as x64.
    default: return L"x64";
  }
}

std::wstring Bracketed(const std::string& text) { return L"[" + Utf8ToWide(text) + L"]"; }

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The Windows directory's drive part, "C:\", up to and including its first backslash.
std::string WindowsDrive() {
  // "C:\Windows" gives "C:\". An empty result means the folder could not be determined, and the
  // caller then skips its test for the Windows volume.
  char buffer[winsim::kMaxPath] = {};
  winsim::WinError error = 0;
  if (winsim::GetWindowsDirectoryA(buffer, sizeof buffer, &error) == 0) return "";
  std::string folder = buffer;
  std::string::size_type slash = folder.find('\\');
  return slash == std::string::npos ? folder : folder.substr(0, slash + 1);
}

// `a` is the old record and `b` the new one of the same volume. Each differing field is handled on
// its own, so one call can log several lines and set several bits.
void CompareVolumeDetails(const rezeze::Volume& a, const rezeze::Volume& b, SystemChangeFlags& flags) {
  CLogManager& log = CLogManager::GetInstance();
  const std::wstring d = VolumeDisplayName(b);
  // Two passes, one for names only the new record has and one for names only the old one has. A
  // changed order gives nothing, while a move from "D:\" to "E:\" gives two lines.
  for (const std::string& mount : b.mountPointNames) {
    if (!Contains(a.mountPointNames, mount)) {
      log.LogRaw(kLogToFile, L"Volume %s now has mount point name %s. \r\n", VolumeDisplayName(a), Bracketed(mount));
      flags |= Changed;
    }
  }
  for (const std::string& mount : a.mountPointNames) {
    if (!Contains(b.mountPointNames, mount)) {
      log.LogRaw(kLogToFile, L"Volume %s does not have mount point name %s anymore. \r\n", d, Bracketed(mount));
      flags |= Changed;
    }
  }
  if (a.label != b.label) {
    log.LogRaw(kLogToFile, L"Volume %s changed its label. (\"%S\" to \"%S\")\r\n", d, a.label, b.label);
    flags |= Changed;
  }
  // The difference is signed: going from 3 GiB to 1 GiB is logged with "-2 GiB" as its last
  // figure.
  if (a.capacity != b.capacity) {
    log.LogRaw(kLogToFile, L"Volume %s changed its capacity. (%s to %s, %s) \r\n", d, FormatByteSize(a.capacity, 8),
               FormatByteSize(b.capacity, 8), FormatByteSize(b.capacity - a.capacity, 8));
    flags |= Changed;
  }
  if (a.fileSystemName != b.fileSystemName) {
    log.LogRaw(kLogToFile, L"Volume %s changed its file system. (%S to %S.) \r\n", d, a.fileSystemName, b.fileSystemName);
    flags |= Changed;
  }
  if (a.isCompressed != b.isCompressed) {
    log.LogRaw(kLogToFile, L"Volume %s changed its compression (is now %s.) \r\n", d,
               b.isCompressed ? L"compressed" : L"uncompressed");
    flags |= Changed;
  }
  if (a.isEncrypted != b.isEncrypted) {
    log.LogRaw(kLogToFile, L"Volume %s changed its encryption (is now %s.) \r\n", d,
               b.isEncrypted ? L"encrypted" : L"unencrypted");
    flags |= Changed;
  }
  // A protection change is logged without setting a bit, so on its own it leaves the result as it
  // was.
  if (a.isProtected != b.isProtected) {
    log.LogRaw(kLogToFile, L"Volume %s changed its protection (is now %s.) \r\n", d,
               b.isProtected ? L"protected" : L"unprotected");
  }
  if (a.isBootable != b.isBootable) {
    log.LogRaw(kLogToFile, L"Volume %s is%s bootable%s. \r\n", d, b.isBootable ? L" now" : L" not",
               b.isBootable ? L"" : L" anymore");
    flags |= Changed;
  }
  // This and the next two checks concern where the volume lies, and they raise PlacementChanged
  // instead of Changed.
  if (a.volumeStartOffset != b.volumeStartOffset) {
    log.LogRaw(kLogToFile, L"Volume %s changed its starting offset. (%lld to %lld) \r\n", d, a.volumeStartOffset,
               b.volumeStartOffset);
    flags |= PlacementChanged;
  }
  if (a.systemVolumeUUID != b.systemVolumeUUID) {
    log.LogRaw(kLogToFile, L"Volume %s changed its system volume uuid. (%S to %S.) \r\n", d, a.systemVolumeUUID,
               b.systemVolumeUUID);
    flags |= PlacementChanged;
  }
  if (a.systemVolumeStartOffset != b.systemVolumeStartOffset) {
    log.LogRaw(kLogToFile, L"Volume %s changed its system volume starting offset. (%lld to %lld)\r\n", d,
               a.systemVolumeStartOffset, b.systemVolumeStartOffset);
    flags |= PlacementChanged;
  }
}

// Both ids must agree. A volume that keeps its uuid but gets another csvId therefore counts as one
// volume gone and one new.
bool SameVolume(const rezeze::Volume& a, const rezeze::Volume& b) { return a.uuid == b.uuid && a.csvId == b.csvId; }
bool SameInterface(const rezeze::NetworkInterface& a, const rezeze::NetworkInterface& b) {
  // Case is ignored, so "0A:1B" and "0a:1b" are the same interface.
  return boost::algorithm::iequals(a.mac, b.mac);
}

void CompareExcludedVolumes(const std::vector<rezeze::ExcludedVolume>& oldList,
                            const std::vector<rezeze::ExcludedVolume>& newList, SystemChangeFlags& flags) {
  CLogManager& log = CLogManager::GetInstance();
  // Sets make the comparison independent of list order and of repeated entries.
  auto uuids = [](const std::vector<rezeze::ExcludedVolume>& list) {
    std::set<std::string> set;
    for (const auto& v : list) set.insert(v.uuid);
    return set;
  };
  if (uuids(oldList) != uuids(newList)) {
    log.LogRaw(kLogToFile, L"Excluded volumes changed.\r\n");
    flags |= Changed | ExcludedVolumesChanged;
    // Mount points are compared only for equal uuid sets, so one call logs at most one line.
    return;
  }
  auto mounts = [](const std::vector<rezeze::ExcludedVolume>& list) {
    // Each volume becomes one set of its mount names plus its uuid. The uuid ties the names to
    // their volume: if A on "D:\" and B on "E:\" swap places, {A, D:\} becomes {A, E:\} and the
    // outer sets differ, although the names overall are the same.
    std::set<std::set<std::string>> set;
    for (const auto& v : list) {
      std::set<std::string> entry(v.mountPointNames.begin(), v.mountPointNames.end());
      entry.insert(v.uuid);
      set.insert(entry);
    }
    return set;
  };
  if (mounts(oldList) != mounts(newList)) {
    log.LogRaw(kLogToFile, L"Excluded volumes mount points changed.\r\n");
    flags |= Changed | ExcludedVolumesChanged;
  }
}

void CompareBootRecord(const SystemInfo& newInfo, SystemChangeFlags& flags) {
  std::optional<std::uint32_t> crc = newInfo.bootRecordDumps.GetGptArrayCrc();
  // Without a checksum in the new data there is nothing to compare, and the boot record does not
  // count as changed.
  if (!crc) return;
  const std::string text = CConfigFile::GetInstance("default", "rezeze.cfg").GetValue(setting::kLastGptCrc);
  // No stored checksum means there is no earlier value to rely on, so the boot record counts as
  // changed.
  if (text.empty()) {
    flags |= BootRecordChanged;
    return;
  }
  std::optional<std::uint32_t> last = ParseGptCrcText(text);
  if (!last) {
    // A corrupt value must not stop every pass: count the boot record as changed so it is sent anew.
    CLogManager::GetInstance().LogWarning(
        kLogToFile, L"LAST_GPT_CRC \"%S\" is not a 32-bit hexadecimal number; the boot record counts as changed.\r\n",
        voduzo::EscapeOutsideText(text));
    flags |= BootRecordChanged;
    return;
  }
  if (*last != *crc) flags |= BootRecordChanged;
}

}  // namespace

// Reads hexadecimal digits after optional white space and an optional "0x", stopping at the first
// other character: "0x1A2B zz" gives 0x1A2B. No digits at all, or a value above 32 bits, gives
// nullopt.
std::optional<std::uint32_t> ParseGptCrcText(const std::string& text) {
  std::string::size_type at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  // When the text is all white space, `at` equals the size; compare accepts that position and
  // finds no match.
  if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
    // The prefix is skipped only if a digit follows. A bare "0x" is thus read as the digit 0 and
    // ends at the "x", giving 0.
    if (at + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 2]))) at += 2;
  }
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    // Testing after every digit keeps the sum from overflowing: before each step the value fits 32
    // bits, so times 16 plus 15 fits 64. "100000000" fails at its ninth digit, while leading zeros
    // do no harm however many there are.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Divides by 1024 until the value would become 0 or `steps` divisions are done, dropping the
// remainder each time: 1536 gives "1 KiB". Negative values work alike, as the division rounds
// toward zero.
std::wstring FormatByteSize(std::int64_t value, int steps) {
  static const wchar_t* const kUnits[] = {L" B", L" KiB", L" MiB", L" GiB", L" TiB", L" PiB", L" EiB", L" ZiB", L" YiB"};
  int count = 0;
  // `steps` limits the unit: 17179869184 with 2 steps stops at "16384 MiB", with 8 it becomes "16
  // GiB". The largest 64-bit value takes six divisions and prints as "7 EiB".
  while (count < steps && count < 9 && value / 1024 != 0) {
    value /= 1024;
    ++count;
  }
  // Nine divisions cannot happen for a 64-bit value; the unit table ends at YiB.
  return std::to_wstring(value) + kUnits[count < 9 ? count : 8];
}

// Picks the most readable name there is: the first mount point in brackets, else the label in
// quotes, else the bare uuid.
std::wstring VolumeDisplayName(const rezeze::Volume& volume) {
  if (!volume.mountPointNames.empty()) return Bracketed(volume.mountPointNames.front());
  if (!volume.label.empty()) return L"\"" + Utf8ToWide(volume.label) + L"\"";
  std::wstring wide;
  // Widening goes through unsigned char so that a byte above 0x7F does not turn into a negative
  // value.
  for (char c : volume.uuid) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

void CompareVolumeLists(const std::vector<rezeze::Volume>& oldList, const std::vector<rezeze::Volume>& newList,
                        SystemChangeFlags& flags) {
  CLogManager& log = CLogManager::GetInstance();
  // The count alone would miss one volume replaced by another, so the two passes below run whether
  // or not the sizes differ.
  if (oldList.size() != newList.size()) {
    log.LogWarning(kLogToFile, L"The number of volumes has changed from %d to %d \r\n", static_cast<int>(oldList.size()),
                   static_cast<int>(newList.size()));
    flags |= Changed;
  }
  // The first pass goes through the old volumes and finds those changed or gone; the second goes
  // through the new list and finds only additions, so no pair is reported twice.
  for (const rezeze::Volume& a : oldList) {
    auto match = std::find_if(newList.begin(), newList.end(), [&](const rezeze::Volume& b) { return SameVolume(a, b); });
    if (match != newList.end()) {
      CompareVolumeDetails(a, *match, flags);
    } else {
      log.LogRaw(kLogToFile, L"Volume %s is not present anymore. (Capacity was: %s) \r\n", VolumeDisplayName(a),
                 FormatByteSize(a.capacity, 8));
      flags |= Changed;
    }
  }
  const std::string windowsDrive = WindowsDrive();
  for (const rezeze::Volume& b : newList) {
    if (std::any_of(oldList.begin(), oldList.end(), [&](const rezeze::Volume& a) { return SameVolume(a, b); })) continue;
    log.LogRaw(kLogToFile, L"Volume %s is a new volume. (Capacity is: %s) \r\n", VolumeDisplayName(b),
               FormatByteSize(b.capacity, 8));
    flags |= Changed;
    // A new volume mounted at the Windows drive also makes the boot record count as changed. The
    // names are compared exactly, so the mount point has to read "C:\" with the same case and
    // backslash.
    if (!windowsDrive.empty() && Contains(b.mountPointNames, windowsDrive)) {
      log.LogRaw(kLogToFile, L"Volume %s is Windows volume. \r\n", VolumeDisplayName(b));
      flags |= BootRecordChanged;
    }
  }
}

void CompareNetworkInterfaceLists(const std::vector<rezeze::NetworkInterface>& oldList,
                                  const std::vector<rezeze::NetworkInterface>& newList, SystemChangeFlags& flags) {
  CLogManager& log = CLogManager::GetInstance();
  // As with volumes, the count is a first signal only; a replaced network card leaves it equal and
  // is found by the passes below.
  if (oldList.size() != newList.size()) {
    log.LogWarning(kLogToFile, L"The number of network interfaces has changed from %d to %d \r\n",
                   static_cast<int>(oldList.size()), static_cast<int>(newList.size()));
    flags |= Changed;
  }
  for (const auto& a : oldList) {
    auto match = std::find_if(newList.begin(), newList.end(), [&](const auto& b) { return SameInterface(a, b); });
    if (match == newList.end()) {
      log.LogRaw(kLogToFile, L"Network interface %S is not present anymore. (IP Address was: %S) \r\n", a.mac,
                 JoinStrings(a.ipAddress, " "));
      flags |= Changed;
      // Without a counterpart there are no details to compare.
      continue;
    }
    const auto& b = *match;
    if (a.isDhcp != b.isDhcp) {
      log.LogRaw(kLogToFile, L"Network interface %S IP address is%s assigned by DHCP%s.\r\n", b.mac,
                 b.isDhcp ? L" now" : L" not", b.isDhcp ? L"" : L" anymore");
      flags |= Changed;
    }
    // The addresses are compared as joined text, and the same text goes into the log line.
    const std::string oldIps = JoinWithConjunction(a.ipAddress, ",", "and");
    const std::string newIps = JoinWithConjunction(b.ipAddress, ",", "and");
    if (oldIps != newIps) {
      log.LogRaw(kLogToFile, L"Network interface %S IP address is now %S. (was %S)\r\n", b.mac, newIps, oldIps);
      flags |= Changed;
    }
  }
  for (const auto& b : newList) {
    if (std::any_of(oldList.begin(), oldList.end(), [&](const auto& a) { return SameInterface(a, b); })) continue;
    log.LogRaw(kLogToFile, L"Network interface %S is new. (IP Address is: %S) \r\n", b.mac, JoinStrings(b.ipAddress, " "));
    flags |= Changed;
  }
}

// The new state comes first and the old one second. The return value is 0 when no check raised a
// bit; the log lines are written along the way.
SystemChangeFlags ReportSystemInfoChanges(const SystemInfo& newInfo, const rezeze::ProtectedSystem& old,
                                          bool excludedVolumesSupported) {
  CLogManager& log = CLogManager::GetInstance();
  const rezeze::ProtectedSystem& now = newInfo.protectedSystem;
  SystemChangeFlags flags = 0;
  if (old.systemName != now.systemName) {
    log.LogRaw(kLogToFile, L"The system name has changed from %S to %S\r\n", old.systemName, now.systemName);
    flags |= Changed;
  }
  if (old.architecture != now.architecture) {
    log.LogRaw(kLogToFile, L"The system architecture has changed from %s to %s. \r\n",
               ArchitectureName(old.architecture), ArchitectureName(now.architecture));
    flags |= Changed;
  }
  if (old.osName != now.osName) {
    log.LogRaw(kLogToFile, L"Reported OS name changed to %S. \r\n", now.osName);
    flags |= Changed;
  }
  if (old.version != now.version) {
    log.LogRaw(kLogToFile, L"Reported OS version changed to %S. \r\n", now.version);
    flags |= Changed;
  }
  if (old.servicePack != now.servicePack) {
    log.LogRaw(kLogToFile, L"Reported OS Service Pack changed to %S. \r\n", now.servicePack);
    flags |= Changed;
  }
  // The three cases differ in wording only: appeared, removed, replaced. Each of them sets
  // Changed.
  if (old.rozaEndpointId != now.rozaEndpointId) {
    if (old.rozaEndpointId.empty()) {
      log.LogRaw(kLogToFile, L"Reported new Roza Endpoint ID %S\r\n", now.rozaEndpointId);
    } else if (now.rozaEndpointId.empty()) {
      log.LogRaw(kLogToFile, L"Roza Endpoint ID was removed from PS.\r\n");
    } else {
      log.LogRaw(kLogToFile, L"Reported Roza Endpoint ID changed from %S to %S\r\n", old.rozaEndpointId,
                 now.rozaEndpointId);
    }
    flags |= Changed;
  }
  if (old.ramCapacity != now.ramCapacity) {
    // Two steps keep the figures in MiB, so going from 16 GiB to 15.5 GiB shows as 16384 MiB to
    // 15872 MiB, where GiB would round it to 16 and 15.
    log.LogRaw(kLogToFile, L"The ram capacity has changed from %s to %s. (difference: %s)\r\n",
               FormatByteSize(old.ramCapacity, 2), FormatByteSize(now.ramCapacity, 2),
               FormatByteSize(now.ramCapacity - old.ramCapacity, 2));
    flags |= Changed;
  }
  CompareVolumeLists(old.volumes, now.volumes, flags);
  CompareNetworkInterfaceLists(old.networkInterfaces, now.networkInterfaces, flags);
  if (old.isUefi != now.isUefi) {
    log.LogRaw(kLogToFile, L"The UEFI virtualization flag is now %s. \r\n", now.isUefi ? L"set" : L"cleared");
    flags |= Changed;
  }
  if (old.agentVersion != now.agentVersion) {
    // An empty old version means none was recorded before, so the update line is left out, but the
    // bit is still set.
    if (!old.agentVersion.empty()) log.LogRaw(kLogToFile, L"Agent version shown on appliance is going to be updated.\r\n");
    flags |= Changed;
  }
  if (old.configZirovadOn != now.configZirovadOn) {
    log.LogRaw(kLogToFile, L"Zirovad setting shown on appliance is going to be changed. (Setting is: %s)\r\n",
               now.configZirovadOn ? L"on" : L"off");
    flags |= Changed;
  }
  // This setting raises the bit without a log line.
  if (old.configTransferDumps != now.configTransferDumps) flags |= Changed;
  // A moved installation counts as a placement change. A location reported for the first time sets
  // the bit too, only without the line.
  if (old.agentLocation != now.agentLocation) {
    if (!old.agentLocation.empty()) {
      log.LogRaw(kLogToFile, L"Agent install directory was changed. (From \"%S\" to \"%S\")", old.agentLocation,
                 now.agentLocation);
    }
    flags |= PlacementChanged;
  }
  // The field is optional in the old record. Where it was never set there is nothing to compare
  // with, and a new value alone does not count as a change.
  if (old.__isset.regDataLocation && old.regDataLocation != now.regDataLocation) {
    if (!old.regDataLocation.empty()) {
      log.LogRaw(kLogToFile, L"Registry data directory was changed. (From \"%S\" to \"%S\")", old.regDataLocation,
                 now.regDataLocation);
    }
    flags |= Changed;
  }
  CompareBootRecord(newInfo, flags);
  // Without support the lists are not compared at all, so ExcludedVolumesChanged cannot be set.
  if (excludedVolumesSupported) CompareExcludedVolumes(old.excludedVolumes, now.excludedVolumes, flags);
  return flags;
}
