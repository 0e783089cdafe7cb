// The registry stand-in: HKEY_LOCAL_MACHINE in a 32-bit and a 64-bit view, each kept as one file
// under MachineRoot()/registry. Key paths and value names compare case-insensitively; values are a
// type and raw bytes (strings as UTF-16LE). Every call re-reads the view's file and every change is
// a locked read-modify-write with an atomic replace, so processes sharing the root see each other's
// writes. Results are Win32 error numbers. Key objects belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::registry {

enum class View { k32, k64 };

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Access rights and view selectors, with their Win32 values.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyAllAccess = 0xF003F;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr std::uint32_t kKeyWow64_32Key = 0x0200;

// The view a call gets when its access mask names none: the 64-bit view, as for a native process.
View ViewFromAccess(std::uint32_t access);

// An open key below HKEY_LOCAL_MACHINE. Closing is the destructor; a moved-from key is closed.
class Key {
 public:
  Key() = default;
  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;

  bool is_open() const { return open_; }
  View view() const { return view_; }
  const std::wstring& path() const { return path_; }  // as first written
  std::uint32_t access() const { return access_; }

 private:
  friend WinError OpenKey(std::wstring_view, std::uint32_t, Key*);
  friend WinError CreateKey(std::wstring_view, std::uint32_t, Key*, bool*);
  bool open_ = false;
  View view_ = View::k64;
  std::wstring path_;
  std::uint32_t access_ = 0;
};

// Opens an existing key ("" is HKEY_LOCAL_MACHINE itself). 2 when it does not exist.
WinError OpenKey(std::wstring_view path, std::uint32_t access, Key* out);
// Opens or creates the key and its missing parents; `created` tells which happened.
WinError CreateKey(std::wstring_view path, std::uint32_t access, Key* out, bool* created = nullptr);
// Deletes a key that has no subkeys; 5 for a key with subkeys (and for the hive root), as on Windows.
WinError DeleteKey(View view, std::wstring_view path);
// Deletes the key and everything below it; `removedKeys` counts them, the key itself included.
WinError DeleteKeyTree(View view, std::wstring_view path, std::size_t* removedKeys = nullptr);

// Win32 query semantics: with `data` null only `*size` is set; a buffer smaller than the value gives
// 234 with `*size` set to the value's size; otherwise the bytes are copied and `*size` updated.
// `type` may be null. 2 for a missing value, 1018 when the key was deleted meanwhile.
WinError QueryValue(const Key& key, std::wstring_view name, std::uint32_t* type, void* data,
                    std::uint32_t* size);
WinError SetValue(const Key& key, std::wstring_view name, std::uint32_t type, const void* data,
                  std::uint32_t size);
WinError DeleteValue(const Key& key, std::wstring_view name);

// Enumeration by index in case-insensitive name order; 259 past the end.
WinError EnumKey(const Key& key, std::uint32_t index, std::wstring* name);
struct ValueEntry {
  std::wstring name;
  std::uint32_t type = kRegNone;
  std::string data;
};
WinError EnumValue(const Key& key, std::uint32_t index, ValueEntry* out);

// Every key of a view in name order with its values: the registry's content for dumps and tests.
struct KeyEntry {
  std::wstring path;
  std::vector<ValueEntry> values;
};
std::vector<KeyEntry> Snapshot(View view);
// The same, or 1015 when the view's file cannot be read as a hive.
WinError ReadSnapshot(View view, std::vector<KeyEntry>* out);

// The file that holds the view (named in messages about a corrupt hive).
std::filesystem::path HiveFile(View view);

// Name of a value type ("REG_SZ", ...); "REG_<n>" for an unknown number.
std::string TypeName(std::uint32_t type);

}  // namespace winsim::registry
