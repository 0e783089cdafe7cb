/*
 * Keeps each registry view as one JSON file with a flat list of keys and their values in hex.
 * Reading functions load the whole file into a sorted map and answer from that copy without the
 * view's lock; changing functions go through Modify, which holds the lock across load, change and
 * save. Calls on an open Key look its path up again, so a key deleted in the meantime is reported
 * as such. Lookups use folded names, with the written spelling stored beside them.
 */
#include "winsim/registry/registry.h"

#include <cstring>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/text/utf.h"

namespace winsim::registry {
namespace {

struct ValueRec {
  std::wstring name;
  std::uint32_t type = kRegNone;
  // Raw bytes, which may include zeros; they are hex only in the file.
  std::string data;
};
struct KeyRec {
  // The path as written at creation. It is empty for the hive root, and in a record just inserted,
  // which is how CreateKey recognises a new one.
  std::wstring path;
  std::map<std::wstring, ValueRec> values;  // by folded name
};
using Store = std::map<std::wstring, KeyRec>;  // by folded path; "" is the hive root

wchar_t FoldChar(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
  // The Latin-1 capitals also lie 32 below their small letters; 0xD7 is the multiplication sign
  // and has no small form. Characters beyond these ranges compare exactly.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<wchar_t>(c + 32);
  return c;
}

// Maps one character to one character, so offsets in a folded path also hold in the written one.
// EnumKey depends on that.
std::wstring Fold(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = FoldChar(c);
  return out;
}

// Drops empty components: "\Software\\Acme\" becomes "Software\Acme", and a path of backslashes
// alone becomes empty, the hive root.
std::wstring Normalize(std::wstring_view path) {
  std::wstring out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == L'\\') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != L'\\') ++j;
    if (j > i) {
      if (!out.empty()) out += L'\\';
      out.append(path.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// A file separate from the hive file, since each save replaces that one.
std::filesystem::path ViewLock(View view) {
  return StateDir("registry") / (view == View::k32 ? "HKLM32.lock" : "HKLM64.lock");
}

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a signed byte above 0x7F would shift to a negative index into `digits`. The
  // byte 0xAF becomes "af".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The view's content; nullopt when the file exists but cannot be parsed.
std::optional<Store> Load(View view) {
  Store store;
  // The root record is there even when the file does not list it, so the empty path can be opened
  // and a hive without a file reads as empty.
  store[L""] = KeyRec{};
  std::optional<std::string> text = ReadWholeFile(HiveFile(view));
  if (!text) return store;
  // The entry's default bounds (16 MiB, 64 levels) are far above any seeded machine's view file.
  if (!json::CheckBounds(*text).empty()) return std::nullopt;
  // A missing member or a wrong type throws, and one bad entry makes the whole view unreadable
  // instead of being skipped. A later save therefore cannot silently drop it.
  try {
    nlohmann::json doc = nlohmann::json::parse(*text);
    for (const auto& k : doc.at("keys")) {
      KeyRec rec;
      rec.path = Utf8ToWide(k.at("path").get<std::string>());
      for (const auto& v : k.at("values")) {
        ValueRec val;
        val.name = Utf8ToWide(v.at("name").get<std::string>());
        val.type = v.at("type").get<std::uint32_t>();
        std::optional<std::string> data = FromHex(v.at("data").get<std::string>());
        if (!data) return std::nullopt;
        val.data = *data;
        // std::move is only a cast here, so the name is folded before the assignment empties it.
        // Of two names that fold alike, the later one wins.
        rec.values[Fold(val.name)] = std::move(val);
      }
      store[Fold(rec.path)] = std::move(rec);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return store;
}

WinError Save(View view, const Store& store) {
  nlohmann::json keys = nlohmann::json::array();
  // The map is sorted by folded path, so the file's order does not depend on the order in which
  // keys were made, and the root comes first.
  for (const auto& [folded, rec] : store) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& [vf, val] : rec.values)
      values.push_back({{"name", WideToUtf8(val.name)}, {"type", val.type}, {"data", ToHex(val.data)}});
    keys.push_back({{"path", WideToUtf8(rec.path)}, {"values", std::move(values)}});
  }
  nlohmann::json doc = {{"keys", std::move(keys)}};
  return ReplaceFileAtomically(HiveFile(view), doc.dump(1) + "\n");
}

// Runs `change` on the view's content under the view's lock and saves it when it returns success.
template <typename F>
WinError Modify(View view, F&& change) {
  // Taken before the load, so that no other writer's change can fall between load and save and be
  // overwritten. Readers do without it because a save replaces the file atomically.
  FileLock lock(ViewLock(view), FileLock::Mode::kExclusive);
  if (!lock.held()) return kErrorAccessDenied;
  std::optional<Store> store = Load(view);
  // Stops before the save, so a file that cannot be parsed is not overwritten.
  if (!store) return kErrorRegistryCorrupt;
  bool changed = false;
  WinError err = change(*store, changed);
  // `change` works on a copy in memory, so whatever it did before an error is dropped here. A
  // success that altered nothing, such as creating a key that exists, does not rewrite the file.
  if (err != kErrorSuccess || !changed) return err;
  return Save(view, *store);
}

bool IsBelow(const std::wstring& folded, const std::wstring& parent) {
  if (parent.empty()) return !folded.empty();
  // The separator test keeps siblings apart: "software\acme2" starts with "software\acme" but is
  // not below it.
  return folded.size() > parent.size() && folded.compare(0, parent.size(), parent) == 0 &&
         folded[parent.size()] == L'\\';
}

}  // namespace

std::filesystem::path HiveFile(View view) {
  return StateDir("registry") / (view == View::k32 ? "HKLM32.json" : "HKLM64.json");
}

View ViewFromAccess(std::uint32_t access) {
  return (access & kKeyWow64_32Key) != 0 ? View::k32 : View::k64;
}

WinError OpenKey(std::wstring_view path, std::uint32_t access, Key* out) {
  *out = Key();
  View view = ViewFromAccess(access);
  std::optional<Store> store = Load(view);
  if (!store) return kErrorRegistryCorrupt;
  auto it = store->find(Fold(Normalize(path)));
  if (it == store->end()) return kErrorFileNotFound;
  out->open_ = true;
  out->view_ = view;
  // Takes the stored spelling: opening SOFTWARE when the key was created as Software gives a path
  // of Software.
  out->path_ = it->second.path;
  out->access_ = access;
  return kErrorSuccess;
}

WinError CreateKey(std::wstring_view path, std::uint32_t access, Key* out, bool* created) {
  *out = Key();
  View view = ViewFromAccess(access);
  std::wstring norm = Normalize(path);
  std::wstring display;
  bool made = false;
  WinError err = Modify(view, [&](Store& store, bool& changed) {
    // Every missing ancestor becomes a key of its own, as on Windows.
    size_t at = 0;
    // Walks the prefixes from the top: for "A\B\C" these are "A", "A\B" and "A\B\C".
    for (;;) {
      size_t next = norm.find(L'\\', at);
      std::wstring prefix = norm.substr(0, next);
      KeyRec& rec = store[Fold(prefix)];
      // operator[] has just inserted a record with an empty path if the key was missing. The
      // root's path is empty as well, so the prefix is tested to avoid taking it for new.
      if (rec.path.empty() && !prefix.empty()) {
        rec.path = prefix;
        changed = true;
        // Stays false for ancestors, so `created` tells whether the last component itself was new.
        made = next == std::wstring::npos;
      }
      if (next == std::wstring::npos) {
        display = rec.path;
        break;
      }
      at = next + 1;
    }
    return kErrorSuccess;
  });
  // On failure `*out` is left as a fresh Key and `*created` is not written.
  if (err != kErrorSuccess) return err;
  if (created) *created = made;
  out->open_ = true;
  out->view_ = view;
  out->path_ = display;
  out->access_ = access;
  return kErrorSuccess;
}

namespace {

WinError DeleteKeys(View view, std::wstring_view path, bool withSubkeys, std::size_t* removedKeys) {
  std::wstring folded = Fold(Normalize(path));
  std::size_t removed = 0;
  WinError err = Modify(view, [&](Store& store, bool& changed) {
    if (folded.empty()) return kErrorAccessDenied;  // the hive root cannot go
    if (store.find(folded) == store.end()) return kErrorFileNotFound;
    // This check completes before anything is erased: without `withSubkeys`, a key that still has
    // subkeys is refused.
    for (auto it = store.begin(); it != store.end(); ++it)
      if (!withSubkeys && IsBelow(it->first, folded)) return kErrorAccessDenied;
    // Scans the whole map because a subtree need not be contiguous: "acme-x" sorts between "acme"
    // and "acme\sub". The count includes the key itself, so a key with two subkeys gives 3.
    for (auto it = store.begin(); it != store.end();) {
      if (it->first == folded || IsBelow(it->first, folded)) {
        it = store.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    changed = true;
    return kErrorSuccess;
  });
  if (err == kErrorSuccess && removedKeys) *removedKeys = removed;
  return err;
}

}  // namespace

WinError DeleteKey(View view, std::wstring_view path) { return DeleteKeys(view, path, false, nullptr); }

WinError DeleteKeyTree(View view, std::wstring_view path, std::size_t* removedKeys) {
  return DeleteKeys(view, path, true, removedKeys);
}

WinError QueryValue(const Key& key, std::wstring_view name, std::uint32_t* type, void* data,
                    std::uint32_t* size) {
  if (!key.is_open()) return kErrorInvalidHandle;
  if ((key.access() & kKeyQueryValue) == 0) return kErrorAccessDenied;
  // Without a size there is no bound for the copy; the code below dereferences `size` relying on
  // this check.
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  std::optional<Store> store = Load(key.view());
  if (!store) return kErrorRegistryCorrupt;
  auto kit = store->find(Fold(key.path()));
  if (kit == store->end()) return kErrorKeyDeleted;
  auto vit = kit->second.values.find(Fold(name));
  if (vit == kit->second.values.end()) return kErrorFileNotFound;
  const ValueRec& val = vit->second;
  if (type) *type = val.type;
  const auto needed = static_cast<std::uint32_t>(val.data.size());
  if (data == nullptr) {
    if (size) *size = needed;
    return kErrorSuccess;
  }
  // For a 4-byte value, a size of 2 becomes 4 and nothing is copied, while a size of 8 copies 4
  // bytes and becomes 4. The type has been filled in either way.
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  if (needed > 0) std::memcpy(data, val.data.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

WinError SetValue(const Key& key, std::wstring_view name, std::uint32_t type, const void* data,
                  std::uint32_t size) {
  if (!key.is_open()) return kErrorInvalidHandle;
  if ((key.access() & kKeySetValue) == 0) return kErrorAccessDenied;
  if (data == nullptr && size != 0) return kErrorInvalidParameter;
  std::string bytes(static_cast<const char*>(data), size);
  return Modify(key.view(), [&](Store& store, bool& changed) {
    // Looked up under the lock, because another process may have deleted the key since it was
    // opened.
    auto kit = store.find(Fold(key.path()));
    if (kit == store.end()) return kErrorKeyDeleted;
    // Replaces the record as a whole, so an existing value also takes on the new spelling of its
    // name. Moving `bytes` is fine because Modify runs the lambda at most once.
    kit->second.values[Fold(name)] = ValueRec{std::wstring(name), type, std::move(bytes)};
    changed = true;
    return kErrorSuccess;
  });
}

WinError DeleteValue(const Key& key, std::wstring_view name) {
  if (!key.is_open()) return kErrorInvalidHandle;
  if ((key.access() & kKeySetValue) == 0) return kErrorAccessDenied;
  return Modify(key.view(), [&](Store& store, bool& changed) {
    auto kit = store.find(Fold(key.path()));
    if (kit == store.end()) return kErrorKeyDeleted;
    if (kit->second.values.erase(Fold(name)) == 0) return kErrorFileNotFound;
    changed = true;
    return kErrorSuccess;
  });
}

// Indexes follow the folded order of the file as it is at this call. Deleting or adding keys
// between calls shifts them, so a loop that deletes as it goes should not also advance its index.
WinError EnumKey(const Key& key, std::uint32_t index, std::wstring* name) {
  if (!key.is_open()) return kErrorInvalidHandle;
  if ((key.access() & kKeyEnumerateSubKeys) == 0) return kErrorAccessDenied;
  std::optional<Store> store = Load(key.view());
  if (!store) return kErrorRegistryCorrupt;
  std::wstring parent = Fold(key.path());
  if (store->find(parent) == store->end()) return kErrorKeyDeleted;
  std::uint32_t seen = 0;
  for (const auto& [folded, rec] : *store) {
    if (!IsBelow(folded, parent)) continue;
    // Skips the parent and its separator: for "software" the child's name starts at 9. The same
    // offset then cuts the name out of the written path.
    size_t from = parent.empty() ? 0 : parent.size() + 1;
    if (folded.find(L'\\', from) != std::wstring::npos) continue;  // grandchildren
    if (seen++ == index) {
      *name = rec.path.substr(from);
      return kErrorSuccess;
    }
  }
  return kErrorNoMoreItems;
}

WinError EnumValue(const Key& key, std::uint32_t index, ValueEntry* out) {
  if (!key.is_open()) return kErrorInvalidHandle;
  if ((key.access() & kKeyQueryValue) == 0) return kErrorAccessDenied;
  std::optional<Store> store = Load(key.view());
  if (!store) return kErrorRegistryCorrupt;
  auto kit = store->find(Fold(key.path()));
  if (kit == store->end()) return kErrorKeyDeleted;
  // Checked first, since advancing past the end of the map would be undefined.
  if (index >= kit->second.values.size()) return kErrorNoMoreItems;
  auto vit = kit->second.values.begin();
  std::advance(vit, index);
  *out = ValueEntry{vit->second.name, vit->second.type, vit->second.data};
  return kErrorSuccess;
}

WinError ReadSnapshot(View view, std::vector<KeyEntry>* out) {
  out->clear();
  std::optional<Store> store = Load(view);
  if (!store) return kErrorRegistryCorrupt;
  for (const auto& [folded, rec] : *store) {
    // Loading adds the root in any case, so it is listed only when it holds values; an empty hive
    // gives an empty list.
    if (folded.empty() && rec.values.empty()) continue;
    KeyEntry entry{rec.path, {}};
    for (const auto& [vf, val] : rec.values) entry.values.push_back({val.name, val.type, val.data});
    out->push_back(std::move(entry));
  }
  return kErrorSuccess;
}

// Drops the error, so a corrupt view looks like an empty one. Callers that need the difference use
// ReadSnapshot.
std::vector<KeyEntry> Snapshot(View view) {
  std::vector<KeyEntry> out;
  ReadSnapshot(view, &out);
  return out;
}

std::string TypeName(std::uint32_t type) {
  switch (type) {
    case kRegNone: return "REG_NONE";
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    case kRegMultiSz: return "REG_MULTI_SZ";
    case kRegQword: return "REG_QWORD";
    // Other numbers keep their value in the name, so 42 gives "REG_42".
    default: return "REG_" + std::to_string(type);
  }
}

}  // namespace winsim::registry
