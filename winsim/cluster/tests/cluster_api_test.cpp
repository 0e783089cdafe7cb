/*
 * Runs the simulated cluster library against small JSON machine profiles and checks both its
 * results and its error values. Each test sets up a temporary machine root, then replaces the
 * profile before the calls that depend on it. The first test goes from cluster handle to
 * enumeration to resources, closes each handle it opened and expects none left. The second
 * replaces the profile several times in one test, so each group of calls sees a different cluster
 * state.
 */
#include "winsim/cluster/cluster_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

using namespace winsim::cluster;

// Disk 1 leaves out its state and so counts as online, while Disk 2 is offline. The offset is 2^32
// + 1, so an answer cut to 32 bits would read back as 1.
constexpr const char* kProfile = R"({"computer_name": "node1.example", "cluster": {
  "name": "CLU", "nodes": ["NODE1", "NODE2"], "missing_functions": ["ClusterCloseEnum"],
  "resources": [{"name": "Cluster Disk 1", "id": "6f1a", "owner": "NODE2",
                 "volumes": [{"offset": 4294967297, "partition": 2, "fault_state": 1, "backup_state": 3,
                              "friendly_name": "Volume1", "volume_name": "\\\\?\\Volume{g}\\"}]},
                {"name": "Cluster Disk 2", "state": 3}]}})";

// Joins byte pairs, low byte first, because wchar_t may be wider than the two-byte units in the
// answer. It stops at a zero unit or after `units`, so a field filled to its end needs no
// terminator.
std::wstring Utf16At(const unsigned char* bytes, std::size_t units) {
  std::wstring text;
  for (std::size_t i = 0; i < units && (bytes[2 * i] | bytes[2 * i + 1]) != 0; ++i)
    text.push_back(static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  return text;
}

// The library's protocol as the loader relies on it: names grow on ERROR_MORE_DATA, the shared-volume
// answer is a value list in Windows layout, an offline resource answers 5004.
TEST(ClusterApi, NamesEnumerationAndValueListsInWindowsLayout) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(winsim::profile::Replace(kProfile), 0u);
  winsim::WinError error = 0;
  HMODULE library = LoadLibraryW(L"clusapi.DLL", &error);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(GetProcAddress(library, "ClusterEnum", &error), nullptr);
  // Being listed as missing affects only this lookup: the direct call to ClusterCloseEnum further
  // down still succeeds.
  EXPECT_EQ(GetProcAddress(library, "ClusterCloseEnum", &error), nullptr);
  EXPECT_EQ(error, winsim::kErrorProcNotFound);

  std::uint32_t state = 0;
  ASSERT_EQ(GetNodeClusterState(nullptr, &state), 0u);
  EXPECT_EQ(state, kClusterStateRunning);
  HCLUSTER cluster = OpenCluster(L"Node1", &error);
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(OpenCluster(L"elsewhere", &error), nullptr);
  EXPECT_EQ(error, winsim::kErrorRpcServerUnavailable);

  wchar_t small[3];
  std::uint32_t chars = 3;
  EXPECT_EQ(GetClusterInformation(cluster, small, &chars, nullptr), winsim::kErrorMoreData);
  EXPECT_EQ(chars, 3u);  // "CLU" needs one more for its terminator
  wchar_t name[4];
  chars = 4;
  ASSERT_EQ(GetClusterInformation(cluster, name, &chars, nullptr), 0u);
  EXPECT_EQ(std::wstring(name), L"CLU");

  HCLUSENUM enumeration = ClusterOpenEnum(cluster, kClusterEnumSharedVolumeResource, &error);
  ASSERT_NE(enumeration, nullptr);
  std::vector<std::wstring> names;
  wchar_t buffer[64];
  for (std::uint32_t index = 0;; ++index) {
    // `chars` is capacity going in and name length coming out, so it is reset on each pass. Left
    // at 14 after "Cluster Disk 1", it would have no room for the next name's terminator.
    chars = 64;
    std::uint32_t type = 0;
    const winsim::WinError result = ClusterEnum(enumeration, index, &type, buffer, &chars);
    if (result == winsim::kErrorNoMoreItems) break;
    ASSERT_EQ(result, 0u);
    names.emplace_back(buffer, chars);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Cluster Disk 1", L"Cluster Disk 2"}));
  EXPECT_EQ(ClusterCloseEnum(enumeration), 0u);

  HRESOURCE disk = OpenClusterResource(cluster, L"cluster disk 1", &error);
  ASSERT_NE(disk, nullptr);
  chars = 64;
  EXPECT_EQ(GetClusterResourceState(disk, buffer, &chars, nullptr, nullptr, &error), kClusterResourceOnline);
  EXPECT_EQ(std::wstring(buffer), L"NODE2");
  std::uint32_t returned = 0;
  // A null buffer of size 0 asks for the size: an 8-byte header, one 640-byte volume and an 8-byte
  // end value, 656 in all.
  EXPECT_EQ(ClusterResourceControl(disk, nullptr, kClusctlResourceStorageGetSharedVolumeInfo, nullptr, 0, nullptr, 0,
                                   &returned),
            winsim::kErrorMoreData);
  ASSERT_EQ(returned, 8u + 640u + 8u);
  std::vector<unsigned char> answer(returned);
  ASSERT_EQ(ClusterResourceControl(disk, nullptr, kClusctlResourceStorageGetSharedVolumeInfo, nullptr, 0, answer.data(),
                                   returned, &returned),
            0u);
  std::uint32_t header[2];
  std::memcpy(header, answer.data(), 8);
  EXPECT_EQ(header[0], 0x10001u);
  EXPECT_EQ(header[1], 640u);
  std::uint64_t offset = 0;
  // The volume starts at byte 8 with its 8-byte offset. Three 32-bit numbers follow at 16
  // (partition, fault state, backup state), then 260 units of friendly name at 28 and 50 units of
  // volume name at 548, ending at 648 where the end value begins.
  std::memcpy(&offset, answer.data() + 8, 8);
  EXPECT_EQ(offset, 4294967297u);
  std::uint32_t numbers[3];
  std::memcpy(numbers, answer.data() + 16, 12);
  EXPECT_EQ(numbers[0], 2u);
  EXPECT_EQ(numbers[2], 3u);
  EXPECT_EQ(Utf16At(answer.data() + 28, 260), L"Volume1");
  EXPECT_EQ(Utf16At(answer.data() + 28 + 520, 50), L"\\\\?\\Volume{g}\\");
  std::memcpy(header, answer.data() + 648, 8);
  EXPECT_EQ(header[0], 0u);
  EXPECT_TRUE(CloseClusterResource(disk));

  HRESOURCE offline = OpenClusterResource(cluster, L"Cluster Disk 2", &error);
  ASSERT_NE(offline, nullptr);
  // The buffer still holds 656 bytes, so the error comes from the resource's state and not from a
  // short buffer.
  EXPECT_EQ(ClusterResourceControl(offline, nullptr, kClusctlResourceStorageGetSharedVolumeInfo, nullptr, 0,
                                   answer.data(), returned, &returned),
            winsim::kErrorResourceNotOnline);
  EXPECT_TRUE(CloseClusterResource(offline));
  EXPECT_TRUE(CloseCluster(cluster));
  // The count covers the whole process, so a handle left open by an earlier test would fail this
  // too.
  EXPECT_EQ(Counts().openHandles, 0u);
}

// A stopped cluster service makes this node's own open fail with 1753 while the cluster opens by its
// name; without the member the node is not in a cluster; a missing library cannot be loaded.
TEST(ClusterApi, NodeStatesAndTheMissingLibrary) {
  testbed::TempMachineRoot root;
  winsim::WinError error = 0;
  // Starts at 99 so that the expected 0 shows the call really wrote it.
  std::uint32_t state = 99;
  ASSERT_EQ(winsim::profile::Replace(R"({"computer_name": "node1"})"), 0u);
  ASSERT_EQ(GetNodeClusterState(nullptr, &state), 0u);
  EXPECT_EQ(state, kClusterStateNotInstalled);
  EXPECT_EQ(OpenCluster(nullptr, &error), nullptr);
  EXPECT_EQ(error, winsim::kErrorRpcServerUnavailable);

  ASSERT_EQ(winsim::profile::Replace(
                R"({"computer_name": "node1", "cluster": {"name": "CLU", "nodes": ["NODE1"], "node_state": 3}})"),
            0u);
  EXPECT_EQ(OpenCluster(L"NODE1", &error), nullptr);
  EXPECT_EQ(error, winsim::kErrorEptSNotRegistered);
  HCLUSTER byName = OpenCluster(L"clu", &error);
  ASSERT_NE(byName, nullptr);
  CloseCluster(byName);

  ASSERT_EQ(winsim::profile::Replace(R"({"cluster": {"library_missing": true}})"), 0u);
  EXPECT_EQ(LoadLibraryW(kClusterLibraryName, &error), nullptr);
  EXPECT_EQ(error, winsim::kErrorModNotFound);
}

}  // namespace
