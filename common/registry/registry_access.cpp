/*
 * Reads, writes and deletes registry values in the 32-bit view, converts between their UTF-16LE
 * bytes and wide text, and reads the executable's version once. Each registry function opens its
 * own key, so the cached version record is the only state kept between calls. Both ways of reading
 * end in TextToNul and Decode: ReadRegistryStringLimited takes the raw bytes of any type up to a
 * fixed size, while ReadRegistryValueText asks for the size first and then goes by the type.
 */
#include "common/registry/registry_access.h"

#include <cstring>
#include <vector>

#include "common/format/win_format.h"
#include "winsim/module/module.h"
#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace reg = winsim::registry;

namespace {

constexpr std::uint32_t kView32 = reg::kKeyWow64_32Key;

// UTF-16LE units to wide text; a unit that is not part of a valid pair becomes U+FFFD.
std::wstring Decode(const std::vector<char16_t>& units) {
  std::wstring out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which needs a 32-bit
      // wchar_t. The extra step of i then skips the second half.
      out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += L'\uFFFD';
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  return out;
}

// The UTF-16LE text of the bytes up to the first NUL.
std::wstring TextToNul(const char* bytes, size_t size) {
  std::vector<char16_t> units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    // The casts keep a byte such as 0xE9 from being sign-extended, which would overwrite the high
    // half of the unit. An odd last byte is left out by the loop's bound.
    char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return Decode(units);
}

}  // namespace

std::wstring ReadRegistryStringLimited(const std::wstring& key, const std::wstring& name, std::size_t bufferBytes) {
  reg::Key k;
  if (reg::OpenKey(key, reg::kKeyRead | kView32, &k) != 0) return L"";
  std::vector<char> buffer(bufferBytes, 0);
  std::uint32_t size = static_cast<std::uint32_t>(bufferBytes);
  std::uint32_t type = 0;
  // The size passed in is the buffer's room; a larger value fails the query and gives an empty
  // text, not a shortened one.
  if (reg::QueryValue(k, name, &type, buffer.data(), &size) != 0) return L"";
  // Bounded by the buffer even when the data holds no NUL.
  return TextToNul(buffer.data(), bufferBytes);
}

std::wstring ReadRegistryString(const std::wstring& key, const std::wstring& name) {
  return ReadRegistryStringLimited(key, name, 522);
}

bool DeleteRegistryValue(const std::wstring& key, const std::wstring& name) {
  reg::Key k;
  if (reg::OpenKey(key, reg::kKeySetValue | kView32, &k) != 0) return false;
  return reg::DeleteValue(k, name) == 0;
}

bool WriteRegistryString(const std::wstring& key, const std::wstring& name, const std::wstring& text, bool multi) {
  reg::Key k;
  if (reg::CreateKey(key, reg::kKeySetValue | kView32, &k) != 0) return false;
  std::string data;
  // Text that has no UTF-16 form makes the conversion throw; the caller gets false, as for a
  // registry error.
  try {
    data = winsim::WideToUtf16LeBytes(text);
  } catch (const std::exception&) {
    return false;
  }
  data.append(2, '\0');
  return reg::SetValue(k, name, multi ? reg::kRegMultiSz : reg::kRegSz, data.data(),
                       static_cast<std::uint32_t>(data.size())) == 0;
}

std::wstring ReadRegistryValueText(const std::wstring& subkey, const std::wstring& name,
                                   const std::optional<std::wstring>& defaultText) {
  reg::Key k;
  if (reg::OpenKey(subkey, reg::kKeyRead | kView32, &k) != 0) return L"";  // not the default
  std::uint32_t size = 0, type = 0;
  winsim::WinError err = reg::QueryValue(k, name, &type, nullptr, &size);
  if (err == winsim::kErrorFileNotFound && defaultText) return *defaultText;
  if (err != 0) return L"";
  // The four zero bytes behind the data end the text even when the value was stored without a NUL.
  // If the value grows between the two queries, the second fails, since it is offered only the old
  // size.
  std::vector<char> buffer(size + 4, 0);
  std::uint32_t got = size;
  if (reg::QueryValue(k, name, &type, buffer.data(), &got) != 0) return L"";
  switch (type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: return TextToNul(buffer.data(), buffer.size());
    case reg::kRegMultiSz: {
      std::wstring joined;
      size_t at = 0;
      bool first = true;
      while (at + 1 < got) {
        std::wstring part = TextToNul(buffer.data() + at, buffer.size() - at);
        if (part.empty()) break;
        if (!first) joined += L'|';
        joined += part;
        first = false;
        // Counted in UTF-16 units, because a surrogate pair is one wide character but four bytes.
        // For "one", "two", "three" the offset goes 0, 8, 16, 28, and the empty part at 28 ends
        // the loop.
        at += (winsim::Utf16Length(part) + 1) * 2;
      }
      return joined;
    }
    default: return L"";
  }
}

const ModuleVersionInfo& GetModuleVersionInfo() {
  // Built once even when threads race for it. An empty record after a failure is kept too, for the
  // life of the process.
  static const ModuleVersionInfo info = [] {
    ModuleVersionInfo record;
    const std::wstring path = winsim::ExecutablePath();
    if (path.empty()) return record;
    std::optional<winsim::VersionResource> resource = winsim::GetFileVersionInfo(path);
    if (!resource || resource->translations.empty()) return record;
    const auto [language, codePage] = resource->translations.front();
    // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\FileVersion, 36
    // characters.
    std::wstring query = voduzo::WinFormat(L"\\StringFileInfo\\%04x%04x\\FileVersion", language, codePage);
    if (query.size() > 63) return record;  // the 64-character buffer
    if (std::optional<std::wstring> text = winsim::QueryVersionString(*resource, query)) record.fileVersionText = *text;
    return record;
  }();
  return info;
}

std::string AgentVersionText() { return VODUZO_AGENT_VERSION_TEXT; }
