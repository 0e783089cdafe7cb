/*
 * Lists the subkeys of the Uninstall key in one registry view with two texts from each.
 * ReadUninstallEntries counts an index up until the registry reports no more items and passes each
 * subkey it can open to ReadOpenKeyText. That function turns a failed read into an empty text, so
 * an entry without a display name is still listed.
 */
#include "common/registry/uninstall_entries.h"

#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace reg = winsim::registry;

std::wstring ReadOpenKeyText(const reg::Key& key, const std::wstring& name) {
  std::uint32_t type = 0, size = 0;
  if (reg::QueryValue(key, name, &type, nullptr, &size) != winsim::kErrorSuccess) return L"";
  if (type != reg::kRegSz && type != reg::kRegExpandSz && type != reg::kRegMultiSz) return L"";
  std::string data(size, '\0');
  if (reg::QueryValue(key, name, &type, data.data(), &size) != winsim::kErrorSuccess) return L"";
  std::wstring text = winsim::Utf16LeBytesToWide(data.data(), size);
  // Without a NUL, find gives npos and the whole text stays; a multi-string gives its first
  // string.
  return text.substr(0, text.find(L'\0'));
}

std::optional<std::vector<UninstallEntry>> ReadUninstallEntries(std::uint32_t view) {
  reg::Key key;
  if (reg::OpenKey(kUninstallKeyPath, reg::kKeyRead | view, &key) != winsim::kErrorSuccess) return std::nullopt;
  std::vector<UninstallEntry> entries;
  for (std::uint32_t index = 0;; ++index) {
    std::wstring name;
    const winsim::WinError error = reg::EnumKey(key, index, &name);
    if (error == winsim::kErrorNoMoreItems) break;
    // The index still moves on, so one unreadable subkey does not end the list.
    if (error != winsim::kErrorSuccess) continue;
    reg::Key sub;
    if (reg::OpenKey(std::wstring(kUninstallKeyPath) + L"\\" + name, reg::kKeyRead | view, &sub) !=
        winsim::kErrorSuccess) {
      continue;
    }
    entries.push_back({name, ReadOpenKeyText(sub, L"DisplayName"), ReadOpenKeyText(sub, L"UninstallString")});
  }
  return entries;
}
