/*
 * Resolves the Windows, system and application-data folders and expands environment names. A
 * folder travels as optional UTF-8 from the profile lookup, through a conversion for wide callers,
 * to one of two copiers: one that reports the size needed and one for a fixed-size buffer. An
 * empty optional carries a failure along, and each copier turns it into its own kind of error.
 * Expansion takes its values from the same Windows folder or from the profile's environment map.
 */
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
  // Has tells a missing member, which takes the fallback, from one that is present but not a text,
  // such as null, which makes the call fail.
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
  // An empty folder has to count as a failure, because a returned length of 0 means failure to the
  // caller.
  if (!text || text->empty()) {
    *lastError = kErrorPathNotFound;
    return 0;
  }
  std::uint32_t needed = static_cast<std::uint32_t>(text->size()) + 1;
  // C:\Windows has 10 characters, so 11 are needed: a size of 11 copies and returns 10, a size of
  // 10 returns 11 and leaves `*lastError` as it was. A result below `size` therefore means
  // success.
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
  // `path` comes without a size, so the length is checked before the copy: 259 characters and the
  // terminator just fill kMaxPath.
  if (!text || text->empty() || text->size() >= kMaxPath) return kEFail;
  std::memcpy(path, text->c_str(), (text->size() + 1) * sizeof(CharT));
  return kSOk;
}

// Gives the narrow call a converter of the signature ShellFolder expects.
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

namespace {

// Folds ASCII letters only; other letters must match exactly.
std::wstring Folded(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

std::optional<std::wstring> EnvironmentValue(std::wstring_view name) {
  const std::wstring key = Folded(name);
  // Answered before the profile's map is read, so entries for these two names there have no
  // effect.
  if (key == L"systemroot" || key == L"windir") return Wide(WindowsFolder());
  const auto values = profile::TextMap({"environment"});
  if (!values) return std::nullopt;
  for (const auto& [variable, value] : *values) {
    std::optional<std::wstring> wideName = Wide(variable);
    // In member-name order, the first match wins when names differ only in case. A value that
    // cannot be converted counts as unknown, so its name stays as written.
    if (wideName && Folded(*wideName) == key) return Wide(value);
  }
  return std::nullopt;
}

}  // namespace

std::wstring ExpandEnvironmentStringsW(std::wstring_view text) {
  std::wstring out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(L'%', at);
    // In "50%%windir%" the first pair encloses nothing, so one '%' is copied and the second opens
    // windir, giving "50%C:\Windows" by default. Without a closing '%' the rest is copied after
    // the loop.
    const std::size_t close = open == std::wstring_view::npos ? open : text.find(L'%', open + 1);
    if (close == std::wstring_view::npos) break;
    out.append(text.substr(at, open - at));
    std::optional<std::wstring> value =
        close > open + 1 ? EnvironmentValue(text.substr(open + 1, close - open - 1)) : std::nullopt;
    if (value) {
      // The value goes straight to the output and is not scanned again, so a %NAME% inside it
      // stays unexpanded.
      out += *value;
      at = close + 1;
    } else {
      // Left as written; the closing '%' may open the next name.
      out.append(text.substr(open, close - open));
      at = close;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace winsim
