/*
 * Answers the cluster library's calls from the "cluster" member of the machine profile. Loading
 * the library, looking up a function, asking for a node's state and opening a cluster go through
 * ReadModel, which parses the profile afresh; enumerations and resources opened from a cluster
 * handle work on the model that OpenCluster took. A caller loads the library, looks up functions,
 * opens a cluster, then lists names or opens resources and closes its handles. Errors set in the
 * profile take the place of normal answers at fixed points in these calls. Counters shared by the
 * whole process record loads, lookups and handles still open.
 */
#include "winsim/cluster/cluster_api.h"

#include <picojson.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "winsim/machine/profile_json.h"
#include "winsim/machine/system_facts.h"
#include "winsim/text/utf.h"

namespace winsim::cluster {

// Empty because only its address matters: LoadLibraryW hands out one static instance as the module
// handle.
struct Library {};

namespace {

struct VolumeModel {
  std::uint64_t offset = 0;
  std::uint32_t partition = 0;
  std::uint32_t faultState = 0;
  std::uint32_t backupState = 0;
  std::wstring friendlyName;
  std::wstring volumeName;
};

struct ResourceModel {
  std::wstring name;
  std::wstring id;
  std::wstring owner;
  int state = kClusterResourceOnline;
  // In this and the next two fields 0 means the call goes ahead; another value is returned as its
  // error.
  WinError openError = 0;
  WinError idError = 0;
  WinError stateError = 0;
  // Unset lets `state` decide the outcome. A set value wins over it, so an explicit 0 lets even a
  // resource that is not online answer.
  std::optional<WinError> infoError;
  // When set, these bytes are the whole shared volume answer and `volumes` is ignored.
  std::optional<std::string> valueList;
  std::vector<VolumeModel> volumes;
};

// `open` fails ClusterOpenEnum itself, while `index` and `error` let the enumeration open and then
// fail at that one position.
struct EnumFault {
  WinError open = 0;
  std::optional<std::uint32_t> index;
  WinError error = 0;
};

// Filled by ReadModel and from then on shared as const, so handles read it without a lock and
// pointers into `resources` stay valid as long as the model lives.
struct ClusterModel {
  bool present = false;  // the profile has a "cluster" member
  bool libraryMissing = false;
  std::set<std::string> missingFunctions;
  // Stands only when the profile has no "cluster" member; with one, ReadModel falls back to the
  // running state instead.
  std::uint32_t nodeState = kClusterStateNotInstalled;
  WinError nodeStateError = 0;
  std::wstring name;
  std::vector<std::wstring> nodes;
  std::map<std::wstring, WinError> openErrors;  // by lower-case name
  WinError nameError = 0;
  // Keyed by the whole type value passed to ClusterOpenEnum, so a combination of type bits needs
  // an entry of its own.
  std::map<std::uint32_t, EnumFault> enumFaults;
  // The kinds looked up are "enum", "name" and "control"; each makes its calls ask for a larger
  // buffer every time.
  std::set<std::string> moreDataLoops;
  std::vector<ResourceModel> resources;
};

std::atomic<std::size_t> libraryLoads{0};
std::atomic<std::size_t> lookups{0};
// Clusters, enumerations and resources together, so it returns to 0 only when handles of all three
// kinds are closed.
std::atomic<std::size_t> openHandles{0};

// Both sides of a name comparison go through this, which makes names case-insensitive. towlower
// works on one character at a time and follows the process's C locale.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

// A missing member, a value that is not a string and text that cannot be decoded all give an empty
// string, so a malformed profile entry does not throw out of an API call.
std::wstring Wide(const picojson::value* value) {
  if (value == nullptr || !value->is<std::string>()) return {};
  try {
    return Utf8ToWide(value->get<std::string>());
  } catch (const TextCodecError&) {
    return {};
  }
}

const picojson::value* Member(const picojson::object& object, const std::string& name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &found->second;
}

// A missing, negative or non-numeric member gives `fallback`. JSON numbers arrive as doubles, so a
// fraction is cut off: 3.9 becomes 3.
std::uint64_t Number(const picojson::object& object, const std::string& name, std::uint64_t fallback) {
  const picojson::value* v = Member(object, name);
  return v && v->is<double>() && v->get<double>() >= 0 ? static_cast<std::uint64_t>(v->get<double>()) : fallback;
}

// Takes two digits per byte in either case, so "4f" gives 4 * 16 + 15 = 79. An odd length or a
// character that is no hex digit rejects the whole text rather than giving a partial result.
std::optional<std::string> HexBytes(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::vector<std::wstring> WideList(const picojson::value* value) {
  std::vector<std::wstring> list;
  if (value == nullptr || !value->is<picojson::array>()) return list;
  // An item that is not a string stays in the list as an empty name, so later items keep their
  // index.
  for (const picojson::value& item : value->get<picojson::array>()) list.push_back(Wide(&item));
  return list;
}

ResourceModel ReadResource(const picojson::object& object) {
  ResourceModel resource;
  resource.name = Wide(Member(object, "name"));
  resource.id = Wide(Member(object, "id"));
  resource.owner = Wide(Member(object, "owner"));
  // Read without Number, which would replace a negative state with its fallback.
  if (const picojson::value* state = Member(object, "state"); state && state->is<double>())
    resource.state = static_cast<int>(state->get<double>());
  resource.openError = static_cast<WinError>(Number(object, "open_error", 0));
  resource.idError = static_cast<WinError>(Number(object, "id_error", 0));
  resource.stateError = static_cast<WinError>(Number(object, "state_error", 0));
  // Tests for presence first, because a written 0 means something different from no entry.
  if (Member(object, "info_error")) resource.infoError = static_cast<WinError>(Number(object, "info_error", 0));
  // Malformed hex gives a list that is set but empty, so SharedVolumeInfo then answers zero bytes
  // and does not build entries from the volumes.
  if (const picojson::value* hex = Member(object, "value_list"); hex && hex->is<std::string>())
    resource.valueList = HexBytes(hex->get<std::string>()).value_or(std::string());
  if (const picojson::value* volumes = Member(object, "volumes"); volumes && volumes->is<picojson::array>()) {
    for (const picojson::value& item : volumes->get<picojson::array>()) {
      if (!item.is<picojson::object>()) continue;
      const picojson::object& v = item.get<picojson::object>();
      VolumeModel volume;
      volume.offset = Number(v, "offset", 0);
      volume.partition = static_cast<std::uint32_t>(Number(v, "partition", 0));
      volume.faultState = static_cast<std::uint32_t>(Number(v, "fault_state", 0));
      volume.backupState = static_cast<std::uint32_t>(Number(v, "backup_state", 0));
      volume.friendlyName = Wide(Member(v, "friendly_name"));
      volume.volumeName = Wide(Member(v, "volume_name"));
      resource.volumes.push_back(volume);
    }
  }
  return resource;
}

// Parses the profile on every call and caches nothing, so a profile changed between two calls
// shows in the next one. Handles keep the model they were opened with. Without a "cluster" object
// the defaults stand, which describe a node with no cluster installed.
std::shared_ptr<const ClusterModel> ReadModel() {
  auto model = std::make_shared<ClusterModel>();
  const std::optional<picojson::object> root = profile::LoadObject();
  const picojson::object* member = root ? profile::MemberAs<picojson::object>(*root, "cluster") : nullptr;
  if (member == nullptr) return model;
  const picojson::object& c = *member;
  model->present = true;
  model->nodeState = kClusterStateRunning;
  if (const picojson::value* v = Member(c, "library_missing"); v && v->is<bool>())
    model->libraryMissing = v->get<bool>();
  if (const picojson::value* v = Member(c, "missing_functions"); v && v->is<picojson::array>())
    for (const picojson::value& name : v->get<picojson::array>())
      if (name.is<std::string>()) model->missingFunctions.insert(name.get<std::string>());
  model->nodeState = static_cast<std::uint32_t>(Number(c, "node_state", kClusterStateRunning));
  model->nodeStateError = static_cast<WinError>(Number(c, "node_state_error", 0));
  model->name = Wide(Member(c, "name"));
  model->nodes = WideList(Member(c, "nodes"));
  if (const picojson::object* errors = profile::MemberAs<picojson::object>(c, "open_errors"))
    for (const auto& [name, value] : *errors)
      if (value.is<double>()) {
        // Wrapped in a JSON value so that Wide can decode the key as it does other strings.
        const picojson::value key(name);
        model->openErrors[Lower(Wide(&key))] = static_cast<WinError>(value.get<double>());
      }
  model->nameError = static_cast<WinError>(Number(c, "name_error", 0));
  if (const picojson::object* faults = profile::MemberAs<picojson::object>(c, "enum_errors")) {
    for (const auto& [type, value] : *faults) {
      if (!value.is<picojson::object>()) continue;
      const picojson::object& f = value.get<picojson::object>();
      EnumFault fault;
      fault.open = static_cast<WinError>(Number(f, "open", 0));
      if (Member(f, "index")) fault.index = static_cast<std::uint32_t>(Number(f, "index", 0));
      fault.error = static_cast<WinError>(Number(f, "error", 0));
      // Object keys are text, so "16" becomes type 16. A key that does not start with a number
      // becomes type 0.
      model->enumFaults[static_cast<std::uint32_t>(std::strtoul(type.c_str(), nullptr, 10))] = fault;
    }
  }
  if (const picojson::value* v = Member(c, "more_data_loops"); v && v->is<picojson::array>())
    for (const picojson::value& kind : v->get<picojson::array>())
      if (kind.is<std::string>()) model->moreDataLoops.insert(kind.get<std::string>());
  if (const picojson::value* v = Member(c, "resources"); v && v->is<picojson::array>())
    for (const picojson::value& item : v->get<picojson::array>())
      if (item.is<picojson::object>()) model->resources.push_back(ReadResource(item.get<picojson::object>()));
  return model;
}

std::wstring ThisNode() {
  wchar_t buffer[kMaxComputerNameLength + 1];
  // In characters: it goes in with room for the terminator and comes back as the length without
  // it.
  std::uint32_t size = kMaxComputerNameLength + 1;
  WinError error = 0;
  return GetComputerNameW(buffer, &size, &error) ? std::wstring(buffer, size) : std::wstring();
}

// Copies `text` and its terminator into a buffer of *chars characters, or tells the length.
WinError CopyName(const std::wstring& text, wchar_t* buffer, std::uint32_t* chars, bool moreDataLoop) {
  // Checked before anything else, since every path below reads and writes *chars.
  if (chars == nullptr) return kErrorInvalidParameter;
  // Reports one character less than the caller offered. A caller with 16 is told 15, adds one for
  // the terminator and comes back with 16, so its retry loop never gets an answer.
  if (moreDataLoop) {
    *chars = *chars > 0 ? *chars - 1 : 0;
    return kErrorMoreData;
  }
  const std::uint32_t length = static_cast<std::uint32_t>(text.size());
  // Equality is too small as well, because the terminator needs a place: a 7-character name needs
  // *chars to be at least 8. The length told is 7 in both the failing and the successful case.
  if (buffer == nullptr || *chars <= length) {
    *chars = length;
    return kErrorMoreData;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[length] = L'\0';
  *chars = length;
  return kErrorSuccess;
}

void PutU32(std::string& out, std::uint32_t value) {
  // Lowest byte first, whatever the host's byte order: 640 is written as 80 02 00 00 in hex.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Writes exactly `units` UTF-16 units, low byte first. Longer text is cut to units - 1, so at
// least one zero unit ends the field, and shorter text is padded with zeros; fields after it
// therefore keep fixed offsets.
void PutUtf16Field(std::string& out, const std::wstring& text, std::size_t units) {
  std::u16string utf16 = WideToUtf16(text);
  utf16.resize(units - 1 < utf16.size() ? units - 1 : utf16.size());
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = i < utf16.size() ? utf16[i] : u'\0';
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
}

// Builds one entry per volume: an 8-byte header, then the volume's data. The layout is fixed, so
// each entry takes 8 + 640 = 648 bytes, and a resource with one volume answers 656 bytes with the
// closing 8.
std::string SharedVolumeInfo(const ResourceModel& resource) {
  if (resource.valueList) return *resource.valueList;
  std::string out;
  for (const VolumeModel& volume : resource.volumes) {
    PutU32(out, 0x10001);
    // Byte count of what follows in this entry: the two offset halves, three 32-bit fields and two
    // text fields, 8 + 12 + 520 + 100 = 640. It must change together with the writes below, or a
    // reader would look for the next entry in the wrong place.
    PutU32(out, 8 + 3 * 4 + 260 * 2 + 50 * 2);
    // The 64-bit offset goes out low half first: 4294967808 becomes 512 and then 1.
    PutU32(out, static_cast<std::uint32_t>(volume.offset));
    PutU32(out, static_cast<std::uint32_t>(volume.offset >> 32));
    PutU32(out, volume.partition);
    PutU32(out, volume.faultState);
    PutU32(out, volume.backupState);
    PutUtf16Field(out, volume.friendlyName, 260);
    PutUtf16Field(out, volume.volumeName, 50);
  }
  // Eight zero bytes close the list, also when there are no volumes.
  PutU32(out, 0);
  PutU32(out, 0);
  return out;
}

using Exports = std::map<std::string, Proc, std::less<>>;

const Exports& TheExports() {
  // Allocated once and never freed, so lookups keep working while other static objects are being
  // destroyed. Each function is stored as a plain Proc, and a caller must cast it back to its real
  // type before calling it.
  static const Exports* exports = new Exports{
      {"GetNodeClusterState", reinterpret_cast<Proc>(&GetNodeClusterState)},
      {"OpenCluster", reinterpret_cast<Proc>(&OpenCluster)},
      {"CloseCluster", reinterpret_cast<Proc>(&CloseCluster)},
      {"ClusterOpenEnum", reinterpret_cast<Proc>(&ClusterOpenEnum)},
      {"ClusterEnum", reinterpret_cast<Proc>(&ClusterEnum)},
      {"ClusterCloseEnum", reinterpret_cast<Proc>(&ClusterCloseEnum)},
      {"GetClusterInformation", reinterpret_cast<Proc>(&GetClusterInformation)},
      {"OpenClusterResource", reinterpret_cast<Proc>(&OpenClusterResource)},
      {"CloseClusterResource", reinterpret_cast<Proc>(&CloseClusterResource)},
      {"GetClusterResourceState", reinterpret_cast<Proc>(&GetClusterResourceState)},
      {"ClusterResourceControl", reinterpret_cast<Proc>(&ClusterResourceControl)},
  };
  return *exports;
}

void SetError(WinError* lastError, WinError error) {
  if (lastError) *lastError = error;
}

}  // namespace

// Sharing the model keeps this handle's view unchanged when the profile is rewritten while it is
// open.
struct ClusterObject {
  std::shared_ptr<const ClusterModel> model;
};

struct EnumObject {
  // Copies of the names, so an enumeration stays usable after its cluster handle is closed.
  std::vector<std::wstring> names;
  std::uint32_t type = 0;
  EnumFault fault;
  bool moreDataLoop = false;
};

struct ResourceObject {
  // Owns the model that `resource` points into; without it the pointer would dangle once the
  // cluster handle was closed.
  std::shared_ptr<const ClusterModel> model;
  const ResourceModel* resource = nullptr;
};

HMODULE LoadLibraryW(const std::wstring& name, WinError* lastError) {
  static const Library library;
  // The name must match in full apart from case, so a path in front of it is not found.
  if (Lower(name) != Lower(kClusterLibraryName) || ReadModel()->libraryMissing) {
    SetError(lastError, kErrorModNotFound);
    return nullptr;
  }
  // Counts successful loads only, whereas GetProcAddress counts each lookup, including those that
  // fail.
  ++libraryLoads;
  return &library;
}

Proc GetProcAddress(HMODULE module, const char* name, WinError* lastError) {
  ++lookups;
  if (module == nullptr || name == nullptr) {
    SetError(lastError, kErrorInvalidHandle);
    return nullptr;
  }
  const Exports& exports = TheExports();
  auto found = exports.find(std::string_view(name));
  // The profile is consulted at each lookup, so a function can go missing after the library was
  // loaded. A pointer handed out earlier keeps working.
  if (found == exports.end() || ReadModel()->missingFunctions.count(name) != 0) {
    SetError(lastError, kErrorProcNotFound);
    return nullptr;
  }
  return found->second;
}

WinError GetNodeClusterState(const wchar_t* nodeName, std::uint32_t* state) {
  if (state == nullptr) return kErrorInvalidParameter;
  std::shared_ptr<const ClusterModel> model = ReadModel();
  // Only this machine can be asked, by null or by its own name; other nodes count as unreachable
  // even when the profile lists them.
  if (nodeName != nullptr && Lower(nodeName) != Lower(ThisNode())) return kErrorRpcServerUnavailable;
  if (model->nodeStateError != 0) return model->nodeStateError;
  *state = model->nodeState;
  return kErrorSuccess;
}

HCLUSTER OpenCluster(const wchar_t* clusterName, WinError* lastError) {
  std::shared_ptr<const ClusterModel> model = ReadModel();
  const std::wstring self = Lower(ThisNode());
  const std::wstring name = clusterName == nullptr ? self : Lower(clusterName);
  // Comes before the check for known names, so the profile can set an error for a name it
  // describes nowhere else. The entry's presence alone makes the open fail, whatever its value.
  if (auto error = model->openErrors.find(name); error != model->openErrors.end()) {
    SetError(lastError, error->second);
    return nullptr;
  }
  const bool configured =
      model->present && model->nodeState != kClusterStateNotInstalled && model->nodeState != kClusterStateNotConfigured;
  // A configured cluster can be reached by this machine's name, the cluster's name or a listed
  // node's name. Without a configured cluster no name is known, not even this machine's.
  bool known = configured && (name == self || name == Lower(model->name));
  for (const std::wstring& node : model->nodes) known = known || (configured && name == Lower(node));
  if (!known) {
    SetError(lastError, kErrorRpcServerUnavailable);
    return nullptr;
  }
  // Applies only to an open by this machine's own name; the cluster's name or another node's still
  // opens while the local node is not running.
  if (name == self && model->nodeState != kClusterStateRunning) {
    SetError(lastError, kErrorEptSNotRegistered);
    return nullptr;
  }
  ++openHandles;
  return new ClusterObject{model};
}

bool CloseCluster(HCLUSTER cluster) {
  if (cluster == nullptr) return false;
  --openHandles;
  delete cluster;
  return true;
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, std::uint32_t type, WinError* lastError) {
  if (cluster == nullptr) {
    SetError(lastError, kErrorInvalidHandle);
    return nullptr;
  }
  const ClusterModel& model = *cluster->model;
  auto enumeration = std::make_unique<EnumObject>();
  enumeration->type = type;
  // Copied into the enumeration, because ClusterEnum has no cluster handle from which to look it
  // up.
  if (auto fault = model.enumFaults.find(type); fault != model.enumFaults.end()) enumeration->fault = fault->second;
  if (enumeration->fault.open != 0) {
    SetError(lastError, enumeration->fault.open);
    return nullptr;
  }
  enumeration->moreDataLoop = model.moreDataLoops.count("enum") != 0;
  // The type is a set of bits: nodes come first, then resources. Asking for both resource bits
  // still lists each resource once, and the shared volume bit does not filter out resources
  // without volumes.
  if (type & kClusterEnumNode)
    enumeration->names.insert(enumeration->names.end(), model.nodes.begin(), model.nodes.end());
  if (type & (kClusterEnumResource | kClusterEnumSharedVolumeResource))
    for (const ResourceModel& resource : model.resources) enumeration->names.push_back(resource.name);
  ++openHandles;
  // Ownership passes to the caller, who returns it through ClusterCloseEnum; on the early returns
  // above the unique_ptr frees the object.
  return enumeration.release();
}

WinError ClusterEnum(HCLUSENUM enumeration, std::uint32_t index, std::uint32_t* type, wchar_t* name,
                     std::uint32_t* chars) {
  if (enumeration == nullptr) return kErrorInvalidHandle;
  // Checked before the end of the list, so a fault at an index equal to the number of names
  // replaces the usual end answer. It also comes before any output is written.
  if (enumeration->fault.index && *enumeration->fault.index == index) return enumeration->fault.error;
  if (index >= enumeration->names.size()) return kErrorNoMoreItems;
  // Gives back the type the enumeration was opened with, not the kind of this item, so a combined
  // request returns its combined bits for each name.
  if (type) *type = enumeration->type;
  return CopyName(enumeration->names[index], name, chars, enumeration->moreDataLoop);
}

WinError ClusterCloseEnum(HCLUSENUM enumeration) {
  if (enumeration == nullptr) return kErrorInvalidHandle;
  --openHandles;
  delete enumeration;
  return kErrorSuccess;
}

WinError GetClusterInformation(HCLUSTER cluster, wchar_t* name, std::uint32_t* chars, void*) {
  if (cluster == nullptr) return kErrorInvalidHandle;
  const ClusterModel& model = *cluster->model;
  if (model.nameError != 0) return model.nameError;
  return CopyName(model.name, name, chars, model.moreDataLoops.count("name") != 0);
}

HRESOURCE OpenClusterResource(HCLUSTER cluster, const wchar_t* name, WinError* lastError) {
  if (cluster == nullptr || name == nullptr) {
    SetError(lastError, kErrorInvalidParameter);
    return nullptr;
  }
  for (const ResourceModel& resource : cluster->model->resources) {
    // The first match decides: with duplicate names, a later resource cannot be opened by name.
    if (Lower(resource.name) != Lower(name)) continue;
    if (resource.openError != 0) {
      SetError(lastError, resource.openError);
      return nullptr;
    }
    ++openHandles;
    // Points into the shared model's vector, which does not change after ReadModel, so the address
    // holds while the handle keeps the model.
    return new ResourceObject{cluster->model, &resource};
  }
  SetError(lastError, kErrorResourceNotFound);
  return nullptr;
}

bool CloseClusterResource(HRESOURCE resource) {
  if (resource == nullptr) return false;
  --openHandles;
  delete resource;
  return true;
}

int GetClusterResourceState(HRESOURCE resource, wchar_t* nodeName, std::uint32_t* nodeChars, wchar_t* groupName,
                            std::uint32_t* groupChars, WinError* lastError) {
  if (resource == nullptr) {
    SetError(lastError, kErrorInvalidHandle);
    return kClusterResourceStateUnknown;
  }
  const ResourceModel& model = *resource->resource;
  if (model.stateError != 0) {
    SetError(lastError, model.stateError);
    return kClusterResourceStateUnknown;
  }
  // A null buffer skips that name without an error, but a buffer with a null size pointer fails in
  // CopyName with an invalid parameter.
  if (nodeName != nullptr) {
    if (const WinError error = CopyName(model.owner, nodeName, nodeChars, false); error != kErrorSuccess) {
      SetError(lastError, error);
      return kClusterResourceStateUnknown;
    }
  }
  // The owner may already be copied when this one fails, so a caller must go by the returned state
  // and not by the buffers. The group is the same for every resource.
  if (groupName != nullptr) {
    if (const WinError error = CopyName(L"Available Storage", groupName, groupChars, false); error != kErrorSuccess) {
      SetError(lastError, error);
      return kClusterResourceStateUnknown;
    }
  }
  return model.state;
}

WinError ClusterResourceControl(HRESOURCE resource, void*, std::uint32_t code, const void*, std::uint32_t, void* out,
                                std::uint32_t outSize, std::uint32_t* returned) {
  if (resource == nullptr) return kErrorInvalidHandle;
  const ResourceModel& model = *resource->resource;
  std::string answer;
  if (code == kClusctlResourceGetId) {
    if (model.idError != 0) return model.idError;
    answer = WideToUtf16LeBytes(model.id);
    // Two zero bytes end the UTF-16 text and are part of the reported size: a 36-character id of
    // plain ASCII gives 36 * 2 + 2 = 74 bytes.
    answer.append(2, '\0');
  } else if (code == kClusctlResourceStorageGetSharedVolumeInfo) {
    const WinError error =
        model.infoError.value_or(model.state == kClusterResourceOnline ? kErrorSuccess : kErrorResourceNotOnline);
    if (error != kErrorSuccess) return error;
    answer = SharedVolumeInfo(model);
  } else {
    return kErrorInvalidFunction;
  }
  // Comes after the errors set for the request, so those win. Telling the caller its own size
  // makes one that allocates exactly what it is told retry without end.
  if (resource->model->moreDataLoops.count("control") != 0) {
    if (returned) *returned = outSize;
    return kErrorMoreData;
  }
  // Set before the size check, so a call with a null or small buffer learns the bytes needed and
  // can repeat with enough room.
  if (returned) *returned = static_cast<std::uint32_t>(answer.size());
  if (out == nullptr || outSize < answer.size()) return kErrorMoreData;
  std::memcpy(out, answer.data(), answer.size());
  return kErrorSuccess;
}

// Three separate reads, so calls running on other threads can fall between them; compare the
// numbers once those threads are done.
CallCounts Counts() { return {libraryLoads.load(), lookups.load(), openHandles.load()}; }

}  // namespace winsim::cluster
