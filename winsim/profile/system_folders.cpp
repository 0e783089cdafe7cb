#include "winsim/profile/system_folders.h"

#include <cstring>
#include <optional>
#include <string>

#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

// The folder in UTF-8, or nullopt when the profile makes the call fail.
std::optional<std::string> Folder(const char* member, const char* fallback) {
  if (profile::Has({"folders", member})) return profile::Text({"folders", member});
  return std::string(fallback);
}

std::optional<std::string> WindowsFolder() { return Folder("windows", "C:\\Windows"); }
std::optional<std::string> SystemFolder() { return Folder("system", "C:\\Windows\\system32"); }
std::optional<std::string> AppDataFolder() { return Folder("appdata", "C:\\Users\\Default\\AppData\\Roaming"); }

std::optional<std::wstring> Wide(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return Utf8ToWide(*text);
  } catch (const TextCodecError&) {
    return std::nullopt;
  }
}

template <class CharT>
std::uint32_t CopyOut(const std::optional<std::basic_string<CharT>>& text, CharT* buffer, std::uint32_t size,
                      WinError* lastError) {
  if (!text || text->empty()) {
    *lastError = kErrorPathNotFound;
    return 0;
  }
  std::uint32_t needed = static_cast<std::uint32_t>(text->size()) + 1;
  if (buffer == nullptr || size < needed) return needed;
  std::memcpy(buffer, text->c_str(), needed * sizeof(CharT));
  *lastError = kErrorSuccess;
  return needed - 1;
}

template <class CharT>
std::int32_t ShellFolder(int csidl, CharT* path, std::optional<std::basic_string<CharT>> (*convert)(
                                                      const std::optional<std::string>&)) {
  std::optional<std::string> folder;
  if (csidl == kCsidlWindows) folder = WindowsFolder();
  else if (csidl == kCsidlSystem) folder = SystemFolder();
  else if (csidl == kCsidlAppData) folder = AppDataFolder();
  else return kEInvalidArg;
  std::optional<std::basic_string<CharT>> text = convert(folder);
  if (!text || text->empty() || text->size() >= kMaxPath) return kEFail;
  std::memcpy(path, text->c_str(), (text->size() + 1) * sizeof(CharT));
  return kSOk;
}

std::optional<std::string> Same(const std::optional<std::string>& text) { return text; }

}  // namespace

std::uint32_t GetWindowsDirectoryW(wchar_t* buffer, std::uint32_t size, WinError* lastError) {
  return CopyOut<wchar_t>(Wide(WindowsFolder()), buffer, size, lastError);
}

std::uint32_t GetWindowsDirectoryA(char* buffer, std::uint32_t size, WinError* lastError) {
  return CopyOut<char>(WindowsFolder(), buffer, size, lastError);
}

std::int32_t SHGetFolderPathW(int csidl, wchar_t* path) { return ShellFolder<wchar_t>(csidl, path, Wide); }

std::int32_t SHGetFolderPathA(int csidl, char* path) { return ShellFolder<char>(csidl, path, Same); }

}  // namespace winsim
