// Maps Windows-form paths that reach the system from configuration ("D:\cache", "\\server\share\x",
// "C:\temp\...") to host paths below the machine root. Drive X: is MachineRoot()/drives/x; a UNC
// share goes through the share table (a resolver that later components replace; the default maps
// it to MachineRoot()/shares/<server>/<share>). Free functions; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace winsim {

// Host folder of a share, or nullopt when the share is unknown. Names arrive as written.
using ShareResolver =
    std::function<std::optional<std::filesystem::path>(std::string_view server, std::string_view share)>;

// Replaces the process's share table; an empty function restores the default.
void SetShareResolver(ShareResolver resolver);

// The host path for a UTF-8 path text. Host (POSIX) absolute paths and relative paths pass through
// with '\' read as a separator. ".." never climbs above a drive or share root (as on Windows).
// nullopt for a device path ("\\.\...") or a UNC path without a share or with an unknown share.
std::optional<std::filesystem::path> ResolveWindowsPath(std::string_view path);

// The text up to (not including) the last '\' or '/', or the whole text when there is none.
std::string_view CutAtLastSeparator(std::string_view path);

}  // namespace winsim
