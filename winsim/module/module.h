// Facts about the running executable: its path and folder (from /proc/self/exe) and the version
// resource the build puts into an executable (winsim_version_resource in CMake). Computed once per
// process; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace winsim {

// Full path of the running executable, as wide text ('/' separators); empty when it cannot be read.
std::wstring ExecutablePath();
// The same as UTF-8 bytes.
std::string ExecutablePathUtf8();

// Makes the running executable appear to live in `folder` (UTF-8, no trailing '/'); the file name
// stays the real one, and empty restores the real path. For a console tool that runs the agent's
// code in a scratch folder of its own, so that nothing the code keeps beside itself lands beside the
// tool. Called before any code asks for the module folder.
void SetExecutableFolder(const std::string& folder);

// Test seam: SetExecutableFolder for a test (each test case runs in its own process under ctest).
void SetExecutableFolderForTesting(const std::string& folder);

// The version resource of an executable file.
struct VersionResource {
  // "\VarFileInfo\Translation": (language, code page) pairs in resource order.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
  // String entries by their full query path, e.g. "\StringFileInfo\040904b0\FileVersion".
  std::map<std::wstring, std::wstring> strings;
};

// Reads the version resource of the executable at `path` (GetFileVersionInfoW). Empty when the file
// has none or cannot be read.
std::optional<VersionResource> GetFileVersionInfo(const std::wstring& path);

// Looks up a string entry by query path (VerQueryValueW; the path is matched ignoring case).
std::optional<std::wstring> QueryVersionString(const VersionResource& resource, const std::wstring& subBlock);

}  // namespace winsim
