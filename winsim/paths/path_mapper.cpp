#include "winsim/paths/path_mapper.h"

#include <cctype>
#include <mutex>
#include <vector>

#include "winsim/paths/machine_root.h"

namespace winsim {
namespace {

std::mutex g_shareMutex;
ShareResolver g_shareResolver;  // empty = default

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
  size_t restAt = share.data() + share.size() - unc.data();
  std::optional<std::filesystem::path> base;
  {
    std::lock_guard<std::mutex> lock(g_shareMutex);
    if (g_shareResolver) base = g_shareResolver(server, share);
    else base = MachineRoot() / "shares" / Lower(server) / Lower(share);
  }
  if (!base) return std::nullopt;
  return Below(*base, unc.substr(restAt));
}

std::filesystem::path DriveRoot(char letter) {
  return MachineRoot() / "drives" /
         std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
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
  if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      IsSep(path[3])) {
    std::string_view rest = path.substr(4);
    if (path[2] == '.') return std::nullopt;  // device namespace
    if (rest.size() >= 4 && Lower(rest.substr(0, 3)) == "unc" && IsSep(rest[3]))
      return ResolveShare(rest.substr(4));
    path = rest;
  }
  if (IsDrivePrefix(path)) return Below(DriveRoot(path[0]), path.substr(2));
  if (path.size() >= 2 && path[0] == '\\' && IsSep(path[1])) return ResolveShare(path.substr(2));
  if (!path.empty() && path[0] == '\\') return Below(DriveRoot('c'), path.substr(1));
  std::string host(path);
  for (char& c : host)
    if (c == '\\') c = '/';
  return std::filesystem::path(host);
}

std::string_view CutAtLastSeparator(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(0, at);
}

}  // namespace winsim
