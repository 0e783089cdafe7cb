/*
 * Keeps volume ids in marker files on the volumes themselves and settles which volume may use
 * which id. Create works in two passes: it first reads the markers through ReadVolumeId and counts
 * how many volumes carry each id, then gives ids to volumes without a usable marker, stepping with
 * NextVolumeId past those already taken. Volumes in conflict get no id. Ids are compared through
 * IdKey, while the stored and returned text keeps its own spelling. With update off nothing is
 * written, and new ids live only in the returned object.
 */
#include "agent/volumes/volume_marker.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/storage/file_attributes.h"
#include "winsim/storage/storage_handle.h"

namespace {

constexpr std::string_view kIdPrefix = "\\\\?\\Volume{";
constexpr std::size_t kGuidTextLength = 36;
constexpr std::uint32_t kMaxMarkerBytes = 64 * 1024;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 8-4-4-4-12 hex digits; `lowerOnly` refuses A-F.
bool IsGuidText(std::string_view text, bool lowerOnly) {
  if (text.size() != kGuidTextLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes sit at the group ends: 8, then 8+1+4 = 13, 18 and 23. Any other position must
    // hold a hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
    if (lowerOnly && text[i] >= 'A' && text[i] <= 'F') return false;
  }
  return true;
}

// The form ids are compared in: lower case with the final backslash.
std::string IdKey(std::string_view id) {
  // Markers may spell one id in either case and with or without the final backslash; without this
  // folding such spellings would count as different ids and a duplicate would go unnoticed.
  std::string key = ToLowerCopy(id);
  if (key.empty() || key.back() != '\\') key += '\\';
  return key;
}

std::string Narrow(const std::wstring& name) { return WideToUtf8(name); }

std::string_view Trim(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

bool IsVolumeIdShape(std::string_view id) {
  // substr clamps to the text's length, so an id shorter than the prefix fails the comparison and
  // remove_prefix never runs past the end.
  if (id.substr(0, kIdPrefix.size()) != kIdPrefix) return false;
  id.remove_prefix(kIdPrefix.size());
  if (!id.empty() && id.back() == '\\') id.remove_suffix(1);
  // The size is tested first: 36 GUID characters plus the closing brace make 37, so nothing can
  // follow the brace except the one backslash dropped above.
  return id.size() == kGuidTextLength + 1 && id.back() == '}' && IsGuidText(id.substr(0, kGuidTextLength), false);
}

std::optional<std::string> NextVolumeId(std::string_view id) {
  const std::size_t open = id.find('{');
  const std::size_t close = id.find('}');
  // A closing brace before the opening one would make the length below wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const std::string_view guid = id.substr(open + 1, close - open - 1);
  if (!IsGuidText(guid, true)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < guid.size(); i += 2) {
    // Each group has an even number of digits, so a dash only turns up where a pair would start;
    // stepping over it keeps the pairs aligned. IsGuidText has already vouched for the digits, so
    // stoi cannot throw.
    if (guid[i] == '-') ++i;
    bytes[n++] = static_cast<std::uint8_t>(std::stoi(std::string(guid.substr(i, 2)), nullptr, 16));
  }
  // The first text pair is the lowest byte, so the increment shows at the left: "ff000000" is read
  // as 0x000000ff, becomes 0x00000100 and is written back as "00010000".
  std::uint32_t low = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  ++low;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(low >> (8 * i));
  if (low == 0) bytes = {bytes[0], bytes[1], bytes[2], bytes[3], 1, 0, 0, 0, bytes[8], bytes[9], bytes[10],
                         bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]};
  std::string text(kIdPrefix);
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  return text + "}\\";
}

std::wstring MarkerPath(const std::wstring& volumeName, const std::string& systemGuid) {
  std::wstring path = volumeName;
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path + L".voduzoagent." + Utf8ToWide(systemGuid) + L".marker";
}

bool MarkerExists(const std::wstring& volumeName, const std::string& systemGuid) {
  // A failed attribute query of whatever cause, not just a missing file, counts as no marker.
  return winsim::GetFileAttributesW(MarkerPath(volumeName, systemGuid)) != winsim::kInvalidFileAttributes;
}

std::optional<std::string> ReadVolumeId(const std::wstring& markerPath) {
  winsim::StorageHandle file;
  if (winsim::CreateFileW(markerPath, winsim::kGenericRead, winsim::kFileShareRead, winsim::kOpenExisting, 0,
                          &file) != winsim::kErrorSuccess) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> chunk;
  std::uint32_t done = 0;
  // The limit is tested before each read, so a huge file costs little more than 64 KiB. A read
  // error ends the loop just as the end of the file does, and the text read so far is still
  // parsed.
  while (text.size() < kMaxMarkerBytes &&
         winsim::ReadFile(file, chunk.data(), chunk.size(), &done) == winsim::kErrorSuccess && done > 0) {
    text.append(chunk.data(), done);
  }
  winsim::CloseHandle(file);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, end));
    // The last line may lack a line feed; end + 1 would then wrap to 0 and the loop would read the
    // same line forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.substr(0, 6) != "VOLID=") continue;
    const std::string_view id = line.substr(6);
    // The first VOLID line decides. If its value is malformed, later lines are not tried and the
    // volume counts as having no id.
    if (!IsVolumeIdShape(id)) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

bool WriteVolumeId(const std::wstring& markerPath, const std::string& id) {
  winsim::StorageHandle file;
  // Share mode 0 keeps others from opening the marker while it is half written.
  if (winsim::CreateFileW(markerPath, winsim::kGenericWrite, 0, winsim::kCreateAlways, 0, &file) !=
      winsim::kErrorSuccess) {
    return false;
  }
  const std::string text = "[Config]\r\nVOLID=" + id + "\r\n";
  std::uint32_t done = 0;
  const bool written = winsim::WriteFile(file, text.data(), static_cast<std::uint32_t>(text.size()), &done) ==
                           winsim::kErrorSuccess &&
                       done == text.size();
  // The handle is closed even after a failed write, and the attributes are set only once both
  // steps have succeeded. A failure leaves the file in place.
  const bool closed = winsim::CloseHandle(file) == winsim::kErrorSuccess;
  return written && closed &&
         winsim::SetFileAttributesW(markerPath, winsim::kFileAttributeHidden | winsim::kFileAttributeSystem) ==
             winsim::kErrorSuccess;
}

std::optional<VolumeMarker> VolumeMarker::Create(const std::vector<std::wstring>& volumeNames,
                                                 const std::string& systemGuid, bool update) {
  CLogManager& log = CLogManager::GetInstance();
  std::map<std::wstring, std::string> recorded;
  std::set<std::wstring> seen;
  for (const std::wstring& name : volumeNames) {
    if (!seen.insert(name).second) {
      log.LogError(kLogToFile, L"Volume object id found in volume %s matches another volume.\r\n", name);
      return std::nullopt;
    }
    // Volumes with a missing or malformed marker stay out of `recorded`; that absence is what
    // earns them a new id below.
    if (std::optional<std::string> id = ReadVolumeId(MarkerPath(name, systemGuid))) recorded[name] = *id;
  }

  std::map<std::string, int> carriers;
  for (const auto& [name, id] : recorded) ++carriers[IdKey(id)];
  std::set<std::string> inUse;
  std::set<std::wstring> conflictingNames;
  VolumeMarker marker;
  marker.systemGuid_ = systemGuid;
  for (const auto& [name, id] : recorded) {
    const std::string key = IdKey(id);
    // A shared id stays with the volume whose own name it is. If B is a copy of A including the
    // marker, both record A's id: A keeps it and B is in conflict. If neither volume has that
    // name, both are in conflict.
    if (key == IdKey(Narrow(name)) || carriers[key] == 1) {
      inUse.insert(key);
      continue;
    }
    conflictingNames.insert(name);
    // Conflicts are collected whether or not update is on; only the logging depends on it.
    marker.conflictingIds_.insert(id);
    if (update) log.LogError(kLogToFile, L"Volume ID found in volume %s is present in another volume.\r\n", name);
  }

  // This pass must follow the one above: `inUse` has to hold the ids kept by all marked volumes
  // before a new one is chosen, or an early volume could take the id of a later one.
  for (const std::wstring& name : volumeNames) {
    if (conflictingNames.count(name) != 0) continue;
    if (auto found = recorded.find(name); found != recorded.end()) {
      marker.ids_[name] = found->second;
      continue;
    }
    // A volume's own name is the first choice for its id; it moves on only when another volume
    // already carries that id.
    std::string candidate = Narrow(name);
    while (inUse.count(IdKey(candidate)) != 0) {
      std::optional<std::string> next = NextVolumeId(candidate);
      if (!next) {
        log.LogError(kLogToFile, L"Cannot create new id for volume %s.\r\n", name);
        break;
      }
      candidate = *next;
    }
    // A new id is in use from now on, so no later volume of this build can be given it as well.
    inUse.insert(IdKey(candidate));
    // A failed write is only logged: the volume still gets the id in this object, but the next
    // build finds no valid marker and chooses again.
    if (update && !WriteVolumeId(MarkerPath(name, systemGuid), candidate)) {
      log.LogError(kLogToFile, L"Cannot create marker file with id %S for volume %s.\r\n", candidate, name);
    }
    marker.ids_[name] = candidate;
  }
  return marker;
}

std::optional<std::pair<std::wstring, std::string>> VolumeMarker::GetId(const std::wstring& objectName) const {
  // The lookup is by exact text, so the name must be spelled as it was passed to Create, trailing
  // backslash included.
  auto found = ids_.find(objectName);
  if (found == ids_.end()) return std::nullopt;
  return *found;
}

std::vector<std::string> VolumeMarker::GetConflictingIds() const {
  return {conflictingIds_.begin(), conflictingIds_.end()};
}
