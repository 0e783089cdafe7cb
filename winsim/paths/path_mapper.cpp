/*
 * Turns a path text into a host path according to its prefix. ResolveWindowsPath picks the route:
 * drive letters and volume names are looked up in the storage section, a drive that is not mounted
 * there falls back to its DriveFolder, and UNC names go through the share resolver. The components
 * left after the prefix are then joined to the chosen base by Below or BelowFolded. The resolver
 * is shared by all threads under g_shareMutex, while the storage section is read anew for each
 * volume lookup.
 */
#include "winsim/paths/path_mapper.h"

#include <cctype>
#include <mutex>
#include <vector>

#include "winsim/paths/machine_root.h"
#include "winsim/storage/storage_profile.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

std::mutex g_shareMutex;
ShareResolver g_shareResolver;  // empty = default

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which bytes of multi-byte UTF-8 characters can be
  // where char is signed, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts are views into `s` and must not outlive its text. Runs of separators count as one and
// no part is empty: "\a\\b\" gives "a" and "b".
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSep(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSep(s[j])) ++j;
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Appends the components of `rest` to `base`, dropping "." and clamping ".." at `base`.
std::filesystem::path Below(const std::filesystem::path& base, std::string_view rest) {
  // ".." is settled on this list before anything is joined, so it can remove only components of
  // `rest`, never of `base`: "a\..\..\b" keeps just "b".
  std::vector<std::string_view> kept;
  for (std::string_view part : Split(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::filesystem::path out = base;
  for (std::string_view part : kept) out /= std::filesystem::path(std::string(part));
  return out;
}

std::optional<std::filesystem::path> ResolveShare(std::string_view unc) {
  // unc: "server\share\rest..." without the leading separators.
  std::vector<std::string_view> parts = Split(unc);
  if (parts.size() < 2) return std::nullopt;
  std::string_view server = parts[0];
  std::string_view share = parts[1];
  // The parts point into `unc`, so this is the offset just past the share name: 6 for "srv\sh\z",
  // which leaves "\z".
  size_t restAt = share.data() + share.size() - unc.data();
  std::optional<std::filesystem::path> base;
  {
    // The resolver runs with the mutex held, so it must not call SetShareResolver or resolve a UNC
    // path itself.
    std::lock_guard<std::mutex> lock(g_shareMutex);
    if (g_shareResolver) base = g_shareResolver(server, share);
    else base = MachineRoot() / "shares" / Lower(server) / Lower(share);
  }
  if (!base) return std::nullopt;
  return Below(*base, unc.substr(restAt));
}

// Below() for a volume's files root, where names are matched without regard to case as on Windows:
// each component takes the spelling of an existing entry that differs only in case.
std::filesystem::path BelowFolded(const std::filesystem::path& base, std::string_view rest) {
  // Joined to an empty base first, so "." and ".." are gone before the disk is searched.
  std::filesystem::path relative = Below(std::filesystem::path(), rest);
  std::filesystem::path out = base;
  // Turns false at the first component with no match on disk; nothing can exist below it, so the
  // rest keep their spelling without a search.
  bool probing = true;
  for (const std::filesystem::path& part : relative) {
    std::filesystem::path next = out / part;
    std::error_code ec;
    // An exact spelling wins over one that differs in case. symlink_status does not follow links,
    // so a dangling link counts as existing.
    if (probing && !std::filesystem::exists(std::filesystem::symlink_status(next, ec))) {
      probing = false;
      try {
        const std::wstring wanted = storage::FoldCase(Utf8ToWide(part.string()));
        for (const auto& entry : std::filesystem::directory_iterator(out, ec)) {
          const std::string name = entry.path().filename().string();
          if (storage::FoldCase(Utf8ToWide(name)) == wanted) {
            next = out / name;
            probing = true;
            break;
          }
        }
      } catch (const TextCodecError&) {
      }
    }
    out = std::move(next);
  }
  return out;
}

// Only `text` is folded; `prefix` must already be in lower case.
bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// A path on a volume of the machine profile's storage section: "X:\..." and folder mounts by the
// longest mount, "Volume{G}\..." and "GLOBALROOT\Device\HarddiskVolumeN\..." (without "\\?\") by
// the volume. `known` tells whether the path names a storage volume at all.
std::optional<std::filesystem::path> ResolveOnStorageVolume(std::string_view path, bool* known) {
  *known = false;
  storage::StorageSectionRead read = storage::ReadStorageSection();
  // With `known` still false, the caller sends a drive path on to its DriveFolder.
  if (!read.section) return std::nullopt;
  std::wstring wide;
  try {
    wide = Utf8ToWide(path);
  } catch (const TextCodecError&) {
    return std::nullopt;
  }
  const storage::VolumeEntry* volume = nullptr;
  std::size_t consumed = 0;
  if (StartsWithFolded(path, "volume{")) {
    std::size_t close = wide.find(L'}');
    if (close == std::wstring::npos) return std::nullopt;
    *known = true;
    // The GUID is passed with its braces: "{" is at index 6, so up to and including "}" it is
    // close - 5 characters long.
    volume = read.section->FindVolumeByGuid(wide.substr(6, close - 5));
    if (volume == nullptr || !volume->enumerated || close + 1 >= wide.size() || !IsSep(path[close + 1]))
      return std::nullopt;
    consumed = close + 2;
  } else if (StartsWithFolded(path, "globalroot")) {
    *known = true;
    static constexpr std::string_view kPrefix = "globalroot\\device\\harddiskvolume";
    std::string folded = Lower(path);
    for (char& c : folded)
      if (c == '/') c = '\\';
    if (folded.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    std::size_t at = kPrefix.size();
    std::size_t end = at;
    while (end < folded.size() && std::isdigit(static_cast<unsigned char>(folded[end]))) ++end;
    // At most nine digits are taken, so the number stays below 1,000,000,000 and fits 32 bits. In
    // "globalroot\device\harddiskvolume3\x" the digit is at index 32 and `consumed` becomes 34,
    // which leaves "x".
    if (end == at || end - at > 9 || end >= folded.size() || folded[end] != '\\') return std::nullopt;
    volume = read.section->FindVolumeByDeviceNumber(static_cast<std::uint32_t>(std::stoul(folded.substr(at, end - at))));
    if (volume == nullptr) return std::nullopt;
    consumed = end + 1;
  } else {
    volume = storage::FindLongestMount(*read.section, wide, &consumed);
    if (volume == nullptr) return std::nullopt;
    *known = true;
  }
  // `consumed` counts wide characters, so the cut is made on the wide text and the rest converted
  // back to UTF-8. The limit keeps substr from throwing when it lies past the end.
  return BelowFolded(volume->filesRoot, WideToUtf8(wide.substr(std::min(consumed, wide.size()))));
}

bool IsDrivePrefix(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

}  // namespace

void SetShareResolver(ShareResolver resolver) {
  std::lock_guard<std::mutex> lock(g_shareMutex);
  g_shareResolver = std::move(resolver);
}

std::optional<std::filesystem::path> ResolveWindowsPath(std::string_view path) {
  bool known = false;
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      IsSep(path[3])) {
    std::string_view rest = path.substr(4);
    if (path[2] == '.') return std::nullopt;  // device namespace
    if (rest.size() >= 4 && Lower(rest.substr(0, 3)) == "unc" && IsSep(rest[3]))
      return ResolveShare(rest.substr(4));
    if (StartsWithFolded(rest, "volume{") || StartsWithFolded(rest, "globalroot")) {
      return ResolveOnStorageVolume(rest, &known);  // a device path unless it names a volume's file
    }
    path = rest;
  }
  if (IsDrivePrefix(path)) {
    // A mounted volume takes precedence over the drive folder, and once `known` is set its answer
    // is final, even when it is nullopt.
    std::optional<std::filesystem::path> onVolume = ResolveOnStorageVolume(path, &known);
    if (known) return onVolume;
    return Below(DriveFolder(path[0]), path.substr(2));
  }
  // The first character must be a backslash: a text starting with "//" is a host path, unless it
  // matched the "\\?\" form above.
  if (path.size() >= 2 && path[0] == '\\' && IsSep(path[1])) return ResolveShare(path.substr(2));
  // A path rooted without a drive belongs to C:. The added prefix leads to the drive branch, so
  // this recurses only once.
  if (!path.empty() && path[0] == '\\') return ResolveWindowsPath("C:" + std::string(path));
  std::string host(path);
  for (char& c : host)
    if (c == '\\') c = '/';
  return std::filesystem::path(host);
}

// The result is a view into the caller's text. It is empty when the only separator comes first, as
// in "/x".
std::string_view CutAtLastSeparator(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(0, at);
}

}  // namespace winsim
