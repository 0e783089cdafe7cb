// Volume identity: each protected volume carries its id in a hidden marker file in its root folder,
// ".voduzoagent.<system GUID>.marker" ("[Config]", "VOLID=<id>", CR LF lines, attributes hidden and
// system). VolumeMarker reads the markers of a list of volumes, finds the ids that occur on more than
// one volume, gives the others an id (writing new markers when asked) and answers which id a volume
// carries. Ids are accepted only in the shape "\\?\Volume{<GUID in hex>}" with or without a final
// backslash, since the text between the braces names the volume's control files: any other VOLID
// counts as none, so the marker is rewritten. The built object is immutable; functions are
// thread-safe apart from concurrent writes to one marker.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class VolumeMarker {
 public:
  // Reads the markers of `volumeNames` (as enumerated, with their trailing backslash), checks them and
  // assigns ids; with `update` on, writes the markers of volumes without an id and logs conflicts.
  // Fails when a name occurs twice.
  static std::optional<VolumeMarker> Create(const std::vector<std::wstring>& volumeNames,
                                            const std::string& systemGuid, bool update);

  // (object name, id) of a volume the build gave an id; none for an unknown or conflicting volume.
  std::optional<std::pair<std::wstring, std::string>> GetId(const std::wstring& objectName) const;
  // The ids found on more than one volume, in ascending order.
  std::vector<std::string> GetConflictingIds() const;

 private:
  std::map<std::wstring, std::string> ids_;
  std::string systemGuid_;
  std::set<std::string> conflictingIds_;
};

// "<volume name>\.voduzoagent.<system GUID>.marker".
std::wstring MarkerPath(const std::wstring& volumeName, const std::string& systemGuid);
bool MarkerExists(const std::wstring& volumeName, const std::string& systemGuid);
// The id of the first line (stripped of blanks) beginning "VOLID=", when it has the id shape.
std::optional<std::string> ReadVolumeId(const std::wstring& markerPath);
// Writes the marker and sets its attributes to hidden and system; true when both succeeded.
bool WriteVolumeId(const std::wstring& markerPath, const std::string& id);

// "\\?\Volume{" + 8-4-4-4-12 hex digits (either case) + "}", optionally followed by "\".
bool IsVolumeIdShape(std::string_view id);
// The id after `id`: the GUID between the first braces (lower-case hex only) with its first four
// bytes, read little-endian, plus one (a wrap sets bytes 4 to 7 to 01 00 00 00), as
// "\\?\Volume{<guid>}\"; none when the braces hold no such GUID.
std::optional<std::string> NextVolumeId(std::string_view id);
