/*
 * Reads this node's failover cluster into one record and applies that record to volume lists. Load
 * runs once per object, and its order matters: the node name and system root come first, then the
 * node state, the cluster handle, the cluster name and a ReadDisk per shared-volume resource. A
 * failing step throws and puts the caller's previous record in place, while a disk that cannot be
 * read falls back to its own previous entry. Cluster functions come from ClusterLibrary, so a
 * missing one surfaces as kErrorProcNotFound or an unknown state. The volume-list methods hand the
 * record to cluster_volumes.
 */
#include "agent/clusters/cluster_info_loader.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>

#include "agent/clusters/cluster_volumes.h"
#include "agent/platform/platform_info.h"
#include "agent/volumes/backup_volumes.h"
#include "common/logging/log_manager.h"
#include "common/service/agent_exception.h"
#include "common/text/text_convert.h"
#include "winsim/machine/system_facts.h"
#include "winsim/profile/system_folders.h"
#include "winsim/text/utf.h"

namespace {

namespace api = winsim::cluster;

// The cluster library as the process binds it: loaded at the first look-up (a failed load is tried
// again by the next function's first look-up) and kept; each function looked up once, a missing one
// remembered as null.
class ClusterLibrary {
 public:
  static ClusterLibrary& Instance() {
    static ClusterLibrary* library = new ClusterLibrary;  // never destroyed: no exit-time order
    return *library;
  }

  template <class Function>
  Function Find(const char* name) {
    // Held through the load and the look-up, so two threads asking at once cannot load the library
    // twice.
    std::lock_guard<std::mutex> lock(lock_);
    auto found = functions_.find(name);
    if (found == functions_.end()) {
      winsim::WinError error = 0;
      if (module_ == nullptr) module_ = api::LoadLibraryW(api::kClusterLibraryName, &error);
      // After a failed load null is stored under this name too, so this function stays unavailable
      // even if a later look-up of another one gets the library loaded.
      found = functions_.emplace(name, module_ ? api::GetProcAddress(module_, name, &error) : nullptr).first;
    }
    return reinterpret_cast<Function>(found->second);
  }

 private:
  std::mutex lock_;
  api::HMODULE module_ = nullptr;
  // std::less<> lets find take the const char* as it is, without building a std::string for each
  // call.
  std::map<std::string, api::Proc, std::less<>> functions_;
};

// The one name gives both the pointer type and the text looked up, so the cast in Find matches the
// declaration.
#define CLUSTER_FUNCTION(name) ClusterLibrary::Instance().Find<decltype(&api::name)>(#name)

// The Chars sizes count wchar_t, terminator included. The cluster name, enumeration and control
// buffers start at these sizes and grow; the other three are fixed.
constexpr std::uint32_t kComputerNameChars = 16;
constexpr std::uint32_t kWindowsFolderChars = 261;
constexpr std::uint32_t kClusterNameChars = 128;
constexpr std::uint32_t kEnumNameChars = 261;
constexpr std::uint32_t kOwnerNameChars = 261;
constexpr std::uint32_t kControlBytes = 1024;

// Text up to the first NUL, or the whole buffer when there is none. The enumeration reuses its
// buffer for shorter names, so the text must be cut here.
std::wstring Terminated(const std::vector<wchar_t>& buffer) {
  return std::wstring(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
}

// ClusterResourceControl with a buffer of 1024 bytes grown while the answer asks for more. An
// ERROR_MORE_DATA that asks for no more than the buffer holds ends the call with that error.
winsim::WinError ResourceControl(api::HRESOURCE resource, std::uint32_t code, std::string* answer) {
  auto control = CLUSTER_FUNCTION(ClusterResourceControl);
  if (control == nullptr) return winsim::kErrorProcNotFound;
  std::string buffer(kControlBytes, '\0');
  for (;;) {
    std::uint32_t returned = 0;
    const winsim::WinError error = control(resource, nullptr, code, nullptr, 0, buffer.data(),
                                           static_cast<std::uint32_t>(buffer.size()), &returned);
    // An answer of 1500 bytes fails at 1024, and the second call gets 1500. Growth is strict, so
    // the loop cannot repeat at one size.
    if (error == winsim::kErrorMoreData && returned > buffer.size()) {
      buffer.resize(returned);
      continue;
    }
    // *answer is untouched on failure. ReadDisk passes the same string to two queries, so after a
    // failed second one it still holds the ID bytes.
    if (error != winsim::kErrorSuccess) return error;
    // resize alone would pad the answer with zeros if the call reported more bytes than the buffer
    // holds.
    buffer.resize(std::min<std::size_t>(returned, buffer.size()));
    *answer = std::move(buffer);
    return winsim::kErrorSuccess;
  }
}

// The state of the resource and, with `owner`, its owner node's name in lower case.
int ResourceState(api::HRESOURCE resource, std::wstring* owner, winsim::WinError* error) {
  auto state = CLUSTER_FUNCTION(GetClusterResourceState);
  if (state == nullptr) {
    *error = winsim::kErrorProcNotFound;
    return api::kClusterResourceStateUnknown;
  }
  std::vector<wchar_t> node(kOwnerNameChars, L'\0');
  std::uint32_t chars = kOwnerNameChars;
  // The name buffer and its size are passed together or both null, for callers that want the state
  // alone.
  const int answer = state(resource, owner ? node.data() : nullptr, owner ? &chars : nullptr, nullptr, nullptr, error);
  // Lower case because ReadDisk compares it with nodeName_, which is lowered as well. The buffer
  // starts zeroed, so a call that writes nothing gives an empty owner.
  if (owner) *owner = ToLowerCopy(Terminated(node));
  return answer;
}

const rezeze::ClusterDisk* DiskNamed(const rezeze::Cluster& cluster, const std::string& name) {
  for (const rezeze::ClusterDisk& disk : cluster.disks)
    if (disk.name == name) return &disk;
  return nullptr;
}

// Matching by ID finds a disk that was renamed since the previous record; DiskNamed serves the
// failures that come before the ID is known. Both return pointers into the record passed in.
const rezeze::ClusterDisk* DiskWithId(const rezeze::Cluster& cluster, const std::string& id) {
  for (const rezeze::ClusterDisk& disk : cluster.disks)
    if (disk.id == id) return &disk;
  return nullptr;
}

}  // namespace

void CClusterInfoLoader::CHCluster::Close() {
  if (handle_ == nullptr) return;
  if (auto close = CLUSTER_FUNCTION(CloseCluster)) close(handle_);
  // Cleared even when the close function is missing, so an explicit Close followed by the
  // destructor does not close twice.
  handle_ = nullptr;
}

void CClusterInfoLoader::CHResource::Close() {
  if (handle_ == nullptr) return;
  if (auto close = CLUSTER_FUNCTION(CloseClusterResource)) close(handle_);
  handle_ = nullptr;
}

bool CClusterInfoLoader::TryLoad(const rezeze::Cluster& previous) {
  try {
    Load(previous);
    return true;
  } catch (const std::exception& e) {
    const std::string text = e.what() != nullptr && *e.what() != '\0' ? e.what() : "Unknown exception";
    // In these wide formats %S takes a std::string and %s a std::wstring; swapping them mismatches
    // the argument.
    CLogManager::GetInstance().LogError(kLogToFile, L"%S\r\n", text);
    return false;
  }
}

void CClusterInfoLoader::Load(const rezeze::Cluster& previous) {
  // Stands before the try block, because inside it a refused second call would overwrite the
  // record that the first one read.
  if (loaded_) RaiseAgentException("Cluster information has already been loaded.");
  try {
    LoadSteps(previous);
  } catch (...) {
    // The failed steps may have filled in the name and some disks, so the whole record is replaced
    // rather than completed.
    cluster_ = previous;
    throw;
  }
}

void CClusterInfoLoader::LoadSteps(const rezeze::Cluster& previous) {
  CLogManager& log = CLogManager::GetInstance();
  wchar_t computerName[kComputerNameChars];
  std::uint32_t chars = kComputerNameChars;
  winsim::WinError error = 0;
  if (!winsim::GetComputerNameW(computerName, &chars, &error))
    RaiseAgentException("GetComputerName failed. (0x%08lx)", error);
  // On success chars holds the length without the terminator. The name is lowered once here, and
  // owner and node names are lowered before they are compared with it.
  nodeName_ = ToLowerCopy(std::wstring(computerName, chars));
  log.LogInfo(kLogToFile, L"Node name: %s.\r\n", nodeName_);

  std::vector<wchar_t> folder;
  try {
    folder.assign(kWindowsFolderChars, L'\0');
  } catch (const std::bad_alloc&) {
    RaiseAgentException("GetWindowsDirectory allocation error.");
  }
  const std::uint32_t length = winsim::GetWindowsDirectoryW(folder.data(), kWindowsFolderChars, &error);
  // The call returns 0 on failure and the needed size when the buffer is too small. In the second
  // case it reports no error code, so one is supplied.
  if (length == 0 || length >= kWindowsFolderChars) {
    RaiseAgentException("GetWindowsDirectoryW failed. (0x%08lx)",
                        length == 0 ? error : winsim::kErrorInsufficientBuffer);
  }
  windowsFolder_.assign(folder.data(), length);
  // "C:\Windows" has its first backslash at index 2, so the root is the first 3 characters, "C:\".
  // The backslash is kept because "ClusterStorage\" is appended directly to it.
  const std::size_t slash = windowsFolder_.find(L'\\');
  systemRoot_ = slash == std::wstring::npos ? windowsFolder_ : windowsFolder_.substr(0, slash + 1);
  // Set before the first cluster call: a failure above leaves the object free to load again, one
  // below uses it up.
  loaded_ = true;

  auto nodeState = CLUSTER_FUNCTION(GetNodeClusterState);
  std::uint32_t state = 0;
  // A null node name asks about the local machine.
  error = nodeState ? nodeState(nullptr, &state) : winsim::kErrorProcNotFound;
  if (error != winsim::kErrorSuccess) RaiseAgentException("GetNodeClusterState failed. (0x%08lx)", error);
  if (state == api::kClusterStateNotInstalled) RaiseAgentException("Failover Cluster is not installed on this system.");
  if (state == api::kClusterStateNotConfigured)
    RaiseAgentException("Failover Cluster is not configured on this system.");
  // Not fatal, because another node may still serve the cluster; OpenTheCluster then tries it by
  // its previous name.
  if (state == api::kClusterStateNotRunning)
    log.LogInfo(kLogToFile, L"Cluster service is not running on current node, node has failed or is offline.\r\n");

  OpenTheCluster(previous);
  ReadClusterName();

  csvResourceNames_ = GetElementsClusterEnum(clusterHandle_.get(), api::kClusterEnumSharedVolumeResource);
  for (const std::wstring& name : csvResourceNames_) {
    // Only resources listed now get here, so a disk that is in the previous record but gone from
    // the cluster drops out.
    if (std::optional<rezeze::ClusterDisk> disk = ReadDisk(name, previous)) cluster_.disks.push_back(std::move(*disk));
  }
}

void CClusterInfoLoader::OpenTheCluster(const rezeze::Cluster& previous) {
  auto open = CLUSTER_FUNCTION(OpenCluster);
  winsim::WinError error = winsim::kErrorProcNotFound;
  clusterHandle_.Assign(open ? open(nodeName_.c_str(), &error) : nullptr);
  if (clusterHandle_) return;
  // Only kErrorEptSNotRegistered with a known previous name leads to a second try; an error such
  // as 5 raises at once. A missing OpenCluster leaves kErrorProcNotFound and raises too, which is
  // why open is called below without a null check.
  if (error != winsim::kErrorEptSNotRegistered || previous.name.empty()) {
    RaiseAgentException(
        "This protected system does not belong to a Failover Cluster or failed to open cluster. (0x%08lx)", error);
  }
  error = winsim::kErrorProcNotFound;
  clusterHandle_.Assign(open(Utf8ToWide(previous.name).c_str(), &error));
  if (!clusterHandle_)
    RaiseAgentException("This protected system belonged to a Failover Cluster and failed to open it now. (0x%08lx)",
                        error);
  const std::vector<std::wstring> nodes = GetElementsClusterEnum(clusterHandle_.get(), api::kClusterEnumNode);
  // A cluster reached by its own name can answer through another node, so success does not show
  // that this node is still a member. "NODE1" in the list matches "node1" here.
  const bool listed =
      std::any_of(nodes.begin(), nodes.end(), [&](const std::wstring& node) { return ToLowerCopy(node) == nodeName_; });
  if (!listed) {
    // The loader can outlive the exception, and the handle would stay open as long as it does.
    clusterHandle_.Close();
    RaiseAgentException("We are not in cluster %s anymore.", previous.name);
  }
  CLogManager::GetInstance().LogInfo(kLogToFile, L"This node is down.\r\n");
}

void CClusterInfoLoader::ReadClusterName() {
  auto information = CLUSTER_FUNCTION(GetClusterInformation);
  std::vector<wchar_t> name(kClusterNameChars, L'\0');
  winsim::WinError error = winsim::kErrorProcNotFound;
  for (;;) {
    // Set anew in each round, because the call overwrites it with the name's length.
    std::uint32_t chars = static_cast<std::uint32_t>(name.size());
    if (information == nullptr) break;
    error = information(clusterHandle_.get(), name.data(), &chars, nullptr);
    // The length excludes the terminator. A name of 203 characters gives 204 > 128, and the retry
    // has 204. A length that already fits ends the loop with the error.
    if (error == winsim::kErrorMoreData && chars + 1 > name.size()) {
      name.assign(static_cast<std::size_t>(chars) + 1, L'\0');
      continue;
    }
    break;
  }
  if (error != winsim::kErrorSuccess) RaiseAgentException("GetClusterName failed. (0x%08lx)", error);
  clusterName_ = Terminated(name);
  cluster_.name = WideToUtf8(clusterName_);
}

std::vector<std::wstring> CClusterInfoLoader::GetElementsClusterEnum(api::HCLUSTER cluster, std::uint32_t type) {
  auto openEnum = CLUSTER_FUNCTION(ClusterOpenEnum);
  winsim::WinError error = winsim::kErrorProcNotFound;
  api::HCLUSENUM enumeration = openEnum ? openEnum(cluster, type, &error) : nullptr;
  if (enumeration == nullptr)
    RaiseAgentException("CClusterInfoLoader::GetElementsClusterEnum: ClusterOpenEnum failed. (0x%08lx)", error);
  // Closes the enumeration on the normal return and when a failing ClusterEnum or an allocation
  // throws.
  struct CloseEnum {
    api::HCLUSENUM enumeration;
    ~CloseEnum() {
      if (auto close = CLUSTER_FUNCTION(ClusterCloseEnum)) close(enumeration);
    }
  } closeEnum{enumeration};

  auto next = CLUSTER_FUNCTION(ClusterEnum);
  std::vector<std::wstring> names;
  std::vector<wchar_t> name(kEnumNameChars, L'\0');
  for (std::uint32_t index = 0;;) {
    std::uint32_t chars = static_cast<std::uint32_t>(name.size());
    std::uint32_t objectType = 0;
    error = next ? next(enumeration, index, &objectType, name.data(), &chars) : winsim::kErrorProcNotFound;
    if (error == winsim::kErrorSuccess) {
      names.push_back(Terminated(name));
      // Advances only after a name was read, so a call that needed more room is repeated for the
      // same item.
      ++index;
    } else if (error == winsim::kErrorMoreData && chars + 1 > name.size()) {
      name.assign(static_cast<std::size_t>(chars) + 1, L'\0');
    } else if (error == winsim::kErrorNoMoreItems) {
      // The only normal way out; names gathered before another error are lost with the exception.
      return names;
    } else {
      RaiseAgentException("CClusterInfoLoader::GetElementsClusterEnum: ClusterEnum failed. (0x%08lx)", error);
    }
  }
}

// Until the ID is known, a failure answers with the previous entry of the same name, or nothing.
// From then on the previous entry is looked up by ID, and a new disk is returned when there is
// none.
std::optional<rezeze::ClusterDisk> CClusterInfoLoader::ReadDisk(const std::wstring& resourceName,
                                                                const rezeze::Cluster& previous) {
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"Found cluster shared disk: %s.\r\n", resourceName);
  rezeze::ClusterDisk disk;
  disk.name = WideToUtf8(resourceName);
  disk.status = rezeze::ClusterDiskStatus::OFFLINE;
  const rezeze::ClusterDisk* byName = DiskNamed(previous, disk.name);
  auto previousByName = [&]() -> std::optional<rezeze::ClusterDisk> {
    if (byName == nullptr) return std::nullopt;
    return *byName;
  };

  auto open = CLUSTER_FUNCTION(OpenClusterResource);
  winsim::WinError error = winsim::kErrorProcNotFound;
  CHResource resource;
  resource.Assign(open ? open(clusterHandle_.get(), resourceName.c_str(), &error) : nullptr);
  if (!resource) {
    log.LogInfo(kLogToFile, L"OpenClusterResource failed. (0x%08lx)\r\n", error);
    return previousByName();
  }

  std::string answer;
  error = ResourceControl(resource.get(), api::kClusctlResourceGetId, &answer);
  if (error != winsim::kErrorSuccess) {
    log.LogInfo(kLogToFile, L"Failed to retrieve resource ID. (0x%08lx)\r\n", error);
    return previousByName();
  }
  std::wstring id;
  try {
    id = winsim::Utf16LeBytesToWide(answer.data(), answer.size());
  } catch (const winsim::TextCodecError&) {
    log.LogInfo(kLogToFile, L"Failed to retrieve resource ID. (0x%08lx)\r\n", winsim::kErrorInvalidData);
    return previousByName();
  }
  // A NUL left in the ID would keep it from matching the previous record. Without a NUL, find
  // gives npos and the whole text stays.
  id = id.substr(0, id.find(L'\0'));
  disk.id = WideToUtf8(id);
  log.LogInfo(kLogToFile, L"Resource ID: %s.\r\n", id);
  const rezeze::ClusterDisk* byId = DiskWithId(previous, disk.id);
  if (byId != nullptr) {
    disk.lastOnline = byId->lastOnline;
    disk.lastAttached = byId->lastAttached;
  }

  std::wstring owner;
  winsim::WinError stateError = 0;
  ResourceState(resource.get(), &owner, &stateError);
  log.LogInfo(kLogToFile, L"Resource owner: %s.\r\n", owner);

  winsim::WinError infoError =
      ResourceControl(resource.get(), api::kClusctlResourceStorageGetSharedVolumeInfo, &answer);
  // Asked again after the volume query, so a disk that went offline meanwhile is not reported as
  // online.
  const int state = ResourceState(resource.get(), nullptr, &stateError);
  if (infoError == winsim::kErrorSuccess && state == api::kClusterResourceOnline) {
    log.LogInfo(kLogToFile, L"Resource is online.\r\n");
    // With this node named node1, an owner NODE1 gives ATTACHED and NODE2 gives ONLINE.
    disk.status = owner == nodeName_ ? rezeze::ClusterDiskStatus::ATTACHED : rezeze::ClusterDiskStatus::ONLINE;
    if (cluster_volumes::ParseSharedVolumeInfo(answer, disk.id, &disk.volumes)) return disk;
    // A malformed answer tells nothing of the disk: handled as a failed query.
    disk.status = rezeze::ClusterDiskStatus::OFFLINE;
    // The parser appends as it goes, so volumes read before the malformed value are still in the
    // list.
    disk.volumes.clear();
    infoError = winsim::kErrorInvalidData;
  } else if (infoError == winsim::kErrorResourceNotOnline || state == api::kClusterResourceOffline) {
    log.LogInfo(kLogToFile, L"Resource is offline.\r\n");
    if (byId == nullptr) return disk;
    // The earlier entry keeps its volumes and times, and just the status changes.
    rezeze::ClusterDisk offline = *byId;
    offline.status = rezeze::ClusterDiskStatus::OFFLINE;
    return offline;
  }
  // When the query succeeded but the state was neither online nor offline, the reason lies in
  // stateError.
  log.LogInfo(kLogToFile, L"Failed to retrieve shared volume information. (0x%08lx)\r\n",
              infoError != winsim::kErrorSuccess ? infoError : stateError);
  // The earlier status stays as well, even ATTACHED, since a failed query does not show that the
  // disk went offline.
  if (byId != nullptr) return *byId;
  return disk;
}

std::vector<VolumeEx> CClusterInfoLoader::PatchBackupVolumes(std::vector<VolumeEx>& volumes) {
  const CPlatformInfo& platform = CPlatformInfo::GetInstance();
  const std::optional<OsIdentity> identity = platform.GetOsVersion();
  const bool server2008 = platform.GetOsVersionCode() == 5 && identity && !identity->isWorkstation;
  // The selection is consulted only on that system, and an unknown OS identity counts as not being
  // it.
  const bool enableAll = server2008 && CDeletableSingleton<CBackupVolumes>::GetInstance()->GetSelectedEntries().empty();
  // This also sets the enabled flags in cluster_, so cluster() differs after the call.
  return cluster_volumes::PatchBackupVolumes(cluster_, volumes, systemRoot_, enableAll);
}

void CClusterInfoLoader::AddOwnedClusterVolumes(std::vector<VolumeEx>& volumes,
                                                const std::vector<rezeze::Volume>& applianceVolumes,
                                                const std::string& systemGuid) {
  // Holding the shared_ptr keeps the selection alive while the callback below uses it by
  // reference.
  const std::shared_ptr<CBackupVolumes> selection = CDeletableSingleton<CBackupVolumes>::GetInstance();
  cluster_volumes::AddOwnedClusterVolumes(
      cluster_, volumes, applianceVolumes, systemGuid,
      [&](const std::vector<std::string>& mountPaths) { return selection->IsVolumeSelected(mountPaths, false); });
}

// Run PatchBackupVolumes on the same list first: it fills in csvId, and a volume without one is
// kept here whatever its disk's status.
void CClusterInfoLoader::DropForeignClusterVolumes(std::vector<VolumeEx>& volumes, const std::string& systemGuid) {
  cluster_volumes::DropForeignClusterVolumes(cluster_, volumes, systemGuid);
}
