/*
 * Answers storage queries from the profile's "storage" member: a device's property descriptor, the
 * backing of a volume, and iSCSI sessions with their devices. Each query reads and parses the
 * profile again and keeps nothing between calls, so an edit shows at the next call, and a sizing
 * call and the call after it may see different data. Small typed readers turn a missing or wrongly
 * typed member into a default, so a malformed entry does not fail the query. The variable-length
 * queries report the size they need before they hand over any data.
 */
#include "winsim/storage/storage_services.h"

#include <picojson.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "winsim/json/json_parse.h"
#include "winsim/paths/state_file.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

// The profile's "storage" member, or null.
std::optional<picojson::object> StorageMember() {
  // An unreadable file, a parse error and a wrongly typed root all end as nullopt, so callers
  // treat them like a profile without the section.
  std::optional<std::string> text = ReadWholeFile(profile::ProfilePath());
  if (!text) return std::nullopt;
  picojson::value value;
  if (!json::Parse(*text, value).empty() || !value.is<picojson::object>()) return std::nullopt;
  const picojson::object& root = value.get<picojson::object>();
  auto storage = root.find("storage");
  if (storage == root.end() || !storage->second.is<picojson::object>()) return std::nullopt;
  // Returned as a copy, because the parsed tree dies with this function.
  return storage->second.get<picojson::object>();
}

// The pointer leads into `object` and is valid only while that object lives and is unchanged.
const picojson::value* Member(const picojson::object& object, const std::string& name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &found->second;
}

std::string TextOf(const picojson::object& object, const std::string& name) {
  const picojson::value* v = Member(object, name);
  return v && v->is<std::string>() ? v->get<std::string>() : std::string();
}

// JSON numbers arrive as doubles and the cast drops the fraction: 2.9 gives 2. The fallback also
// covers a number written as a string.
std::uint32_t NumberOf(const picojson::object& object, const std::string& name, std::uint32_t fallback) {
  const picojson::value* v = Member(object, name);
  return v && v->is<double>() ? static_cast<std::uint32_t>(v->get<double>()) : fallback;
}

// Only a JSON true counts; the number 1 or the string "true" gives false.
bool FlagOf(const picojson::object& object, const std::string& name) {
  const picojson::value* v = Member(object, name);
  return v && v->is<bool>() && v->get<bool>();
}

const picojson::array* ArrayOf(const picojson::object& object, const std::string& name) {
  const picojson::value* v = Member(object, name);
  return v && v->is<picojson::array>() ? &v->get<picojson::array>() : nullptr;
}

// Text that cannot be converted becomes empty, so the exception does not escape into the query.
std::wstring Wide(const std::string& text) {
  try {
    return Utf8ToWide(text);
  } catch (const TextCodecError&) {
    return {};
  }
}

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

namespace storage {

WinError QueryStorageProperty(const Device& device, const void* in, std::uint32_t inSize, void* out,
                              std::uint32_t outSize, std::uint32_t* returned) {
  // The two 32-bit fields read next take 8 bytes, so shorter input must be refused first.
  if (in == nullptr || inSize < 8) return kErrorInvalidParameter;
  if (GetLe<std::uint32_t>(in, 0) != 0 ||
      GetLe<std::uint32_t>(in, 4) != 0)
    return kErrorInvalidFunction;  // StorageDeviceProperty with PropertyStandardQuery only
  std::uint32_t diskNumber = 0;
  if (device.kind == StorageHandle::Kind::disk) {
    diskNumber = device.disk->entry->number;
  } else if (device.kind == StorageHandle::Kind::volume && !device.volume->extents.empty()) {
    // A volume spread over several disks answers for the disk of its first extent.
    diskNumber = device.volume->extents.front().disk;
  } else {
    return kErrorInvalidFunction;
  }
  // Stays empty when no entry matches, and the query still succeeds, with no strings and the
  // default bus type. Among entries with the same number the last one wins, and an entry without a
  // number counts as disk 0.
  picojson::object disk;
  if (std::optional<picojson::object> member = StorageMember()) {
    if (const picojson::array* disks = ArrayOf(*member, "disks")) {
      for (const picojson::value& d : *disks) {
        if (d.is<picojson::object>() && NumberOf(d.get<picojson::object>(), "number", 0) == diskNumber)
          disk = d.get<picojson::object>();
      }
    }
  }
  constexpr std::uint32_t kHeaderBytes = 40;
  const std::string vendor = TextOf(disk, "vendor");
  const std::string product = TextOf(disk, "product");
  // Zero filling covers the fields not set below, such as the revision and serial number offsets
  // at 20 and 24, where 0 means absent.
  std::string answer(kHeaderBytes, '\0');
  PutLe<std::uint32_t>(answer, 0, kHeaderBytes);  // Version: the structure's size, as Windows gives it
  PutLe<std::uint8_t>(answer, 8, 0);              // FILE_DEVICE_DISK's device type 0 (direct access)
  std::uint32_t vendorOffset = 0;
  std::uint32_t productOffset = 0;
  // Strings follow the header, each with its terminator. Vendor "AB" starts at 40 and takes 3
  // bytes, product "XYZ" starts at 43, and the whole answer is 47 bytes. An empty string adds
  // nothing and keeps offset 0.
  if (!vendor.empty()) {
    vendorOffset = static_cast<std::uint32_t>(answer.size());
    answer += vendor + '\0';
  }
  if (!product.empty()) {
    productOffset = static_cast<std::uint32_t>(answer.size());
    answer += product + '\0';
  }
  // Written after the strings because it counts them. It holds the full size even when the copy
  // below is cut, so a caller with 8 bytes learns how much to allocate.
  PutLe<std::uint32_t>(answer, 4, static_cast<std::uint32_t>(answer.size()));
  PutLe<std::uint32_t>(answer, 12, vendorOffset);
  PutLe<std::uint32_t>(answer, 16, productOffset);
  PutLe<std::uint32_t>(answer, 28, NumberOf(disk, "bus_type", 11));
  if (out == nullptr || outSize < 8) return kErrorInsufficientBuffer;
  // A buffer shorter than the descriptor takes what fits, as the header query relies on.
  const std::uint32_t copied = std::min<std::uint32_t>(outSize, static_cast<std::uint32_t>(answer.size()));
  std::memcpy(out, answer.data(), copied);
  *returned = copied;
  return kErrorSuccess;
}

}  // namespace storage

WinError GetStorageDependencyInformation(std::wstring_view volumeName, std::uint32_t bufferSize,
                                         std::vector<StorageDependencyEntry>* entries, std::uint32_t* sizeUsed) {
  std::optional<picojson::object> member = StorageMember();
  // Tested before the volume name, so even a malformed name gets this answer.
  if (member && FlagOf(*member, "virtdisk_missing")) return kErrorProcNotFound;
  const std::size_t open = volumeName.find(L'{');
  const std::size_t close = volumeName.find(L'}');
  // Besides missing braces, this refuses a '}' before the '{', which would make the substr length
  // wrap around.
  if (open == std::wstring_view::npos || close == std::wstring_view::npos || close < open) return kErrorFileNotFound;
  std::string guid;
  try {
    // The braces stay in the key: "\\?\Volume{AB}\" gives "{ab}", so the profile's keys must carry
    // them too.
    guid = Lower(WideToUtf8(volumeName.substr(open, close - open + 1)));
  } catch (const TextCodecError&) {
    return kErrorInvalidName;
  }
  std::vector<StorageDependencyEntry> found;
  if (member) {
    const picojson::value* table = Member(*member, "dependencies");
    if (table && table->is<picojson::object>()) {
      for (const auto& [key, list] : table->get<picojson::object>()) {
        // Keys that differ only in case all match, and their entries are joined.
        if (Lower(key) != guid || !list.is<picojson::array>()) continue;
        for (const picojson::value& item : list.get<picojson::array>()) {
          if (!item.is<picojson::object>()) continue;
          const picojson::object& o = item.get<picojson::object>();
          found.push_back({NumberOf(o, "flags", 0), NumberOf(o, "device_id", 0), Wide(TextOf(o, "host_volume"))});
        }
      }
    }
  }
  std::uint32_t size = kDependencyInfoHeaderBytes;
  for (const StorageDependencyEntry& e : found) {
    // Names count as UTF-16 with a terminator: 10 characters add 22 bytes to the fixed entry size.
    size += kDependencyInfoEntryBytes + static_cast<std::uint32_t>((e.hostVolumeName.size() + 1) * 2);
  }
  *sizeUsed = size;
  // The size is already reported here, while `entries` is left untouched. A volume without
  // dependencies still needs room for the header, then succeeds with an empty list.
  if (bufferSize < size) return kErrorInsufficientBuffer;
  *entries = std::move(found);
  return kErrorSuccess;
}

namespace {

// The two vectors run in parallel: devices[i] belongs to sessions[i].
struct IScsiState {
  bool missing = false;
  std::vector<IScsiSession> sessions;
  std::vector<std::vector<std::uint32_t>> devices;
};

IScsiState ReadIScsi() {
  IScsiState state;
  std::optional<picojson::object> member = StorageMember();
  if (!member) return state;
  const picojson::value* iscsi = Member(*member, "iscsi");
  if (!iscsi || !iscsi->is<picojson::object>()) return state;
  const picojson::object& o = iscsi->get<picojson::object>();
  state.missing = FlagOf(o, "missing");
  if (const picojson::array* sessions = ArrayOf(o, "sessions")) {
    for (const picojson::value& s : *sessions) {
      if (!s.is<picojson::object>()) continue;
      const picojson::object& so = s.get<picojson::object>();
      IScsiSession session{Wide(TextOf(so, "id")), {}};
      if (const picojson::array* targets = ArrayOf(so, "targets")) {
        for (const picojson::value& t : *targets)
          if (t.is<std::string>()) session.targetAddresses.push_back(Wide(t.get<std::string>()));
      }
      std::vector<std::uint32_t> devices;
      if (const picojson::array* list = ArrayOf(so, "devices")) {
        for (const picojson::value& d : *list)
          if (d.is<double>()) devices.push_back(static_cast<std::uint32_t>(d.get<double>()));
      }
      // Both pushes must stay together, even for an empty device list, or later sessions would get
      // the wrong devices.
      state.sessions.push_back(std::move(session));
      state.devices.push_back(std::move(devices));
    }
  }
  return state;
}

}  // namespace

WinError GetIScsiSessionListW(std::uint32_t* bufferSize, std::vector<IScsiSession>* sessions) {
  IScsiState state = ReadIScsi();
  if (state.missing) return kErrorProcNotFound;
  // ISCSI_SESSION_INFOW is 64 bytes on x64, each connection 56 bytes plus its address text.
  std::uint32_t size = 0;
  // One session with a single 9-character address needs 64 + 56 + 20 = 140 bytes.
  for (const IScsiSession& s : state.sessions) {
    size += 64;
    for (const std::wstring& t : s.targetAddresses) size += 56 + static_cast<std::uint32_t>((t.size() + 1) * 2);
  }
  // With no sessions the call succeeds whatever the buffer, reports size 0 and does not touch
  // `sessions`.
  if (*bufferSize < size || size == 0) {
    *bufferSize = size;
    if (size == 0) return kErrorSuccess;
    return kErrorInsufficientBuffer;
  }
  *bufferSize = size;
  *sessions = std::move(state.sessions);
  return kErrorSuccess;
}

WinError GetDevicesForIScsiSessionW(std::wstring_view sessionId, std::uint32_t* deviceCount,
                                    std::vector<std::uint32_t>* deviceNumbers) {
  IScsiState state = ReadIScsi();
  if (state.missing) return kErrorProcNotFound;
  for (std::size_t i = 0; i < state.sessions.size(); ++i) {
    // Ids are compared exactly, case included, and the first match decides.
    if (state.sessions[i].id != sessionId) continue;
    const std::uint32_t count = static_cast<std::uint32_t>(state.devices[i].size());
    // `deviceCount` counts devices, not bytes: it brings the capacity and takes back the number
    // needed. With 3 devices and room for 2 it becomes 3 and the list is not written.
    if (*deviceCount < count) {
      *deviceCount = count;
      return kErrorInsufficientBuffer;
    }
    *deviceCount = count;
    *deviceNumbers = state.devices[i];
    return kErrorSuccess;
  }
  return kErrorInvalidParameter;
}

}  // namespace winsim
