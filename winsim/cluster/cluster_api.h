// The failover-cluster library of the simulated machine ("ClusAPI.dll"): LoadLibraryW/GetProcAddress
// over a table of its functions, and the functions themselves, fed by the machine profile's "cluster"
// member (read at each call that takes no handle; a cluster handle keeps what its OpenCluster read).
// Handles are owned by the caller and freed by their Close function. Functions are safe from any
// thread; one handle is used by one thread at a time.
//
// "cluster": {
//   "library_missing": bool,          LoadLibraryW fails (126)
//   "missing_functions": [names],     GetProcAddress answers null (127) for these
//   "node_state": n,                  GetNodeClusterState (default 19, running; 0 without the member)
//   "node_state_error": e,            GetNodeClusterState fails
//   "name": text, "nodes": [texts],   the cluster and its nodes (this node is GetComputerNameW's)
//   "open_errors": {"<name>": e},     OpenCluster by that name (ignoring case) fails with e
//   "name_error": e,                  GetClusterInformation fails
//   "enum_errors": {"<type>": {"open": e} | {"index": k, "error": e}},  by object type in decimal
//   "more_data_loops": ["enum" | "name" | "control"],  answers ERROR_MORE_DATA without asking for more
//   "resources": [{"name", "id", "owner" (node name), "state" (default 2, online), "open_error",
//                  "id_error", "state_error", "info_error" (default 5004 unless online),
//                  "value_list" (hex bytes replacing the answer), "volumes": [{"offset", "partition",
//                  "fault_state", "backup_state", "friendly_name", "volume_name"}]}]
// }
// OpenCluster of this node (no name, or its own) fails with 1753 unless the node state is 19; a
// name that is neither this node, another node nor the cluster fails with 1722.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim::cluster {

struct Library;
struct ClusterObject;
struct EnumObject;
struct ResourceObject;
using HMODULE = const Library*;
using HCLUSTER = ClusterObject*;
using HCLUSENUM = EnumObject*;
using HRESOURCE = ResourceObject*;
using Proc = void (*)();

inline constexpr wchar_t kClusterLibraryName[] = L"ClusAPI.dll";

// NODE_CLUSTER_STATE.
inline constexpr std::uint32_t kClusterStateNotInstalled = 0;
inline constexpr std::uint32_t kClusterStateNotConfigured = 1;
inline constexpr std::uint32_t kClusterStateNotRunning = 3;
inline constexpr std::uint32_t kClusterStateRunning = 19;

// CLUSTER_ENUM object types.
inline constexpr std::uint32_t kClusterEnumNode = 1;
inline constexpr std::uint32_t kClusterEnumResource = 4;
inline constexpr std::uint32_t kClusterEnumSharedVolumeResource = 0x40000000;

// CLUSTER_RESOURCE_STATE.
inline constexpr int kClusterResourceStateUnknown = -1;
inline constexpr int kClusterResourceOnline = 2;
inline constexpr int kClusterResourceOffline = 3;
inline constexpr int kClusterResourceFailed = 4;

// Resource control codes.
inline constexpr std::uint32_t kClusctlResourceGetId = 0x1000039;
inline constexpr std::uint32_t kClusctlResourceStorageGetSharedVolumeInfo = 0x1000225;

// LoadLibraryW: the cluster library (named without regard to case), or null with kErrorModNotFound
// when the profile says it is missing or for any other name.
HMODULE LoadLibraryW(const std::wstring& name, WinError* lastError);
// GetProcAddress: the library's function of that export name, to be cast to its type below; null
// with kErrorProcNotFound for a name it lacks or one the profile lists as missing.
Proc GetProcAddress(HMODULE module, const char* name, WinError* lastError);

// The functions, in Windows' shapes with errors as values. Texts are NUL-terminated; name buffers
// are counted in characters: too small a buffer (the name and its terminator) answers
// kErrorMoreData with the name's length, terminator not counted, in *chars.
WinError GetNodeClusterState(const wchar_t* nodeName, std::uint32_t* state);
HCLUSTER OpenCluster(const wchar_t* clusterName, WinError* lastError);
bool CloseCluster(HCLUSTER cluster);
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, std::uint32_t type, WinError* lastError);
// The name at `index`, or kErrorNoMoreItems past the last.
WinError ClusterEnum(HCLUSENUM enumeration, std::uint32_t index, std::uint32_t* type, wchar_t* name,
                     std::uint32_t* chars);
WinError ClusterCloseEnum(HCLUSENUM enumeration);
// The cluster's name (the version record is not filled).
WinError GetClusterInformation(HCLUSTER cluster, wchar_t* name, std::uint32_t* chars, void* versionInfo);
HRESOURCE OpenClusterResource(HCLUSTER cluster, const wchar_t* name, WinError* lastError);
bool CloseClusterResource(HRESOURCE resource);
// The resource's state and its owner node's name (either buffer may be null); kClusterResourceState-
// Unknown with *lastError on failure.
int GetClusterResourceState(HRESOURCE resource, wchar_t* nodeName, std::uint32_t* nodeChars, wchar_t* groupName,
                            std::uint32_t* groupChars, WinError* lastError);
// kClusctlResourceGetId: the id as UTF-16LE text with its terminator; kClusctlResourceStorageGet-
// SharedVolumeInfo: a value list (8-byte {syntax, length} headers, one 640-byte CSV volume description
// of syntax 0x10001 per volume, an end value of syntax 0). An answer larger than `outSize` is
// kErrorMoreData with its size in *returned.
WinError ClusterResourceControl(HRESOURCE resource, void* node, std::uint32_t code, const void* in,
                                std::uint32_t inSize, void* out, std::uint32_t outSize, std::uint32_t* returned);

// For tests: how often the library was loaded and functions looked up in this process, and how many
// handles of any kind are open now.
struct CallCounts {
  std::size_t libraryLoads = 0;
  std::size_t lookups = 0;
  std::size_t openHandles = 0;
};
CallCounts Counts();

}  // namespace winsim::cluster
