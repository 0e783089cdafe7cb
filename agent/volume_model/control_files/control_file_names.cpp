/*
 * Builds control file names from volume ids, takes the volume part out of them again, and converts
 * state values to and from text. MakeControlFileBase and GetVolumeKey share one brace parser, so
 * the key of an id is the text found in the names built from it.
 */
#include "agent/volume_model/control_files/control_file_names.h"

#include <algorithm>
#include <sstream>

#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"

namespace {

constexpr std::size_t kVolumeKeyChars = 36;

std::optional<std::wstring> KeyBetweenBraces(const std::wstring& volumeId) {
  const std::size_t open = volumeId.find(L'{');
  if (open == std::wstring::npos) return std::nullopt;
  // The search starts after the "{", so an earlier "}" is ignored: "x}{1-a}" gives "1_a". "{}"
  // gives an empty key, not a missing one.
  const std::size_t close = volumeId.find(L'}', open + 1);
  if (close == std::wstring::npos) return std::nullopt;
  std::wstring key = volumeId.substr(open + 1, close - open - 1);
  std::replace(key.begin(), key.end(), L'-', L'_');
  return key;
}

}  // namespace

std::wstring FoldCase(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

std::wstring MakeControlFileBase(const std::wstring& volumeId, const std::wstring& systemGuid) {
  return systemGuid + L"_" + KeyBetweenBraces(volumeId).value_or(volumeId);
}

std::wstring MakeControlFileName(const std::wstring& base, const std::wstring& kind, const std::wstring& extension) {
  return base + L"_" + kind + L"." + extension;
}

std::wstring MakeControlFilePath(const std::wstring& base, const std::wstring& kind, const std::wstring& extension) {
  return GetModuleDirectory() + MakeControlFileName(base, kind, extension);
}

std::optional<std::wstring> GetVolumeKey(const std::wstring& volumeId) {
  std::optional<std::wstring> key = KeyBetweenBraces(volumeId);
  if (!key) CLogManager::GetInstance().LogWarning(kLogToFile, L"Failed to convert \"%s\" uuid.\r\n", volumeId);
  return key;
}

std::optional<std::wstring> GetControlFileVolumeKey(const std::wstring& name, const std::wstring& systemGuid) {
  const std::size_t cut = name.find_last_of(L"/\\");
  const std::wstring file = cut == std::wstring::npos ? name : name.substr(cut + 1);
  // An empty GUID would be found at position 0 and make the start of the name pass for a key.
  if (systemGuid.empty()) return std::nullopt;
  // FoldCase replaces character for character, so a position in the folded text is valid in the
  // original.
  const std::size_t at = FoldCase(file).find(FoldCase(systemGuid));
  if (at == std::wstring::npos) return std::nullopt;
  return file.substr(at + systemGuid.size(), kVolumeKeyChars);
}

std::string FormatBool(bool value) { return value ? "1" : "0"; }

bool ParseBool(const std::string& text) {
  std::istringstream in(text);
  bool value = false;
  in >> value;
  // Without boolalpha the stream accepts only numbers: "1" gives true, while "true" and "2" set
  // the fail bit and give false.
  return !in.fail() && value;
}

std::string FormatInt64(std::int64_t value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::int64_t ParseInt64(const std::string& text) {
  std::istringstream in(text);
  std::int64_t value = 0;
  in >> value;
  // Overflow also sets the fail bit, so a text too large for 64 bits gives 0. Trailing text is
  // ignored: "12x" gives 12.
  return in.fail() ? 0 : value;
}
