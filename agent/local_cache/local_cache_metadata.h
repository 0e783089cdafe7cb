// The metadata file the agent keeps in the local cache's folder ("meta/ps-<ps_id>.json": which
// protected system writes there), and the mapping of the cache path to the folder the agent's own
// file calls use. Functions only; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The four texts the backup cycle gives: the protected system's id (also the store's writer id), its
// name, its operating system's name and the appliance's address.
struct LocalCacheMetadata {
  std::string ps_id;
  std::string ps_name;
  std::string os_name;
  std::string remote_url;
};

// The host folder of a cache path ("D:\lc", "\\server\share\lc"); a share resolves only while it is
// connected (the library connects it). None when the path cannot be reached.
std::optional<std::filesystem::path> ResolveLocalCachePath(std::string_view cachePath);

// Writes the record as indented JSON; false after a logged failure. A ps_id that is not safe as
// one file-name component is refused.
bool WriteLocalCacheMetadata(const std::string& cachePath, const LocalCacheMetadata& metadata);
