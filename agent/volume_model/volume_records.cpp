/*
 * Fills the agent's volume records and builds the file-system table. Both record kinds go through
 * the same helpers, so ids and object names lose one trailing backslash in the same way and can be
 * compared across the two kinds.
 */
#include "agent/volume_model/volume_records.h"

#include "common/text/text_convert.h"

namespace {

// A template because the two generated record types are unrelated but both have a uuid field. One
// backslash goes at most, so a text ending in two keeps one.
template <typename Record>
void SetUuidOf(Record& record, std::string_view uuid) {
  if (!uuid.empty() && uuid.back() == '\\') uuid.remove_suffix(1);
  record.uuid = std::string(uuid);
}

// Lowers name but not entry, so entry must be given in lower case.
bool EqualsIgnoringCase(std::string_view name, std::string_view entry) {
  return ToLowerCopy(name) == entry;
}

}  // namespace

namespace volume_ex {
void SetUuid(VolumeEx& record, std::string_view uuid) { SetUuidOf(record.volume, uuid); }
void SetUuid(VolumeExcluded& record, std::string_view uuid) { SetUuidOf(record.volume, uuid); }
void SetObjectName(VolumeEx& record, std::wstring_view objectName) {
  record.objectName = RemoveTrailingBackslash(objectName);
}
void SetObjectName(VolumeExcluded& record, std::wstring_view objectName) {
  record.objectName = RemoveTrailingBackslash(objectName);
}

// The pair holds the object name first and the id second, the reverse of the order in which the
// fields are set here.
VolumeEx MakeVolumeEx(const std::pair<std::wstring, std::string>& nameAndId) {
  VolumeEx record;
  SetUuid(record, nameAndId.second);
  SetObjectName(record, nameAndId.first);
  return record;
}

VolumeExcluded MakeVolumeExcluded(const std::pair<std::wstring, std::string>& nameAndId) {
  VolumeExcluded record;
  SetUuid(record, nameAndId.second);
  SetObjectName(record, nameAndId.first);
  return record;
}

std::vector<rezeze::Volume> ToApplianceVolumes(const std::vector<VolumeEx>& volumes) {
  std::vector<rezeze::Volume> result;
  result.reserve(volumes.size());
  for (const VolumeEx& v : volumes) result.push_back(v.volume);
  return result;
}
}  // namespace volume_ex

std::wstring AssignWideFromUtf8(std::string_view text) { return Utf8ToWide(text); }

std::wstring RemoveTrailingBackslash(std::wstring_view text) {
  if (!text.empty() && text.back() == L'\\') text.remove_suffix(1);
  return std::wstring(text);
}

std::vector<std::pair<std::string, FileSystemCheck>> MakeSupportedFileSystemTable() {
  // Captured by value in the "fat" check below, so that check holds its own copy and outlives this
  // function.
  FileSystemCheck exfat = [](std::string_view n) { return EqualsIgnoringCase(n, "exfat"); };
  return {
      {"ntfs", [](std::string_view n) { return EqualsIgnoringCase(n, "ntfs"); }},
      {"refs", [](std::string_view n) { return EqualsIgnoringCase(n, "refs"); }},
      {"fat",
       [exfat](std::string_view n) {
         for (const char* family : {"fat", "fat32", "fat16", "fat12"}) {
           if (EqualsIgnoringCase(n, family)) return true;
         }
         // Because "fat" also takes exfat and stands earlier in the table, a scan in order that
         // stops at the first match reports an exFAT volume as "fat".
         return exfat(n);
       }},
      {"exfat", exfat},
  };
}
