#include "agent/clusters/cluster_info_loader.h"

#include <gtest/gtest.h>
#include <picojson.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config_file.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/cluster/cluster_api.h"
#include "winsim/profile/profile.h"

namespace {

const std::string kLocalGuid = "{11111111-0000-4000-8000-000000000001}";
const std::string kLocalGuid2 = "{11111111-0000-4000-8000-000000000002}";
const std::string kForeignGuid = "{22222222-0000-4000-8000-000000000002}";
const std::string kSystem = "5f0c6a3e-1111-2222-3333-444455556666";

std::string VolumePath(const std::string& guid) { return "\\\\?\\Volume" + guid; }
std::string Json(const std::string& text) { return picojson::value(text).serialize(); }

std::string VolumeJson(std::uint64_t offset, const std::string& friendly, const std::string& guid) {
  return R"({"offset": )" + std::to_string(offset) + R"(, "partition": 2, "fault_state": 0, "backup_state": 1,
             "friendly_name": )" +
         Json(friendly) + R"(, "volume_name": )" + Json(VolumePath(guid) + "\\") + "}";
}

// The machine is node1 with the Windows folder C:\Windows; `cluster` is the profile's cluster member.
class ClusterLoaderTest : public ::testing::Test {
 protected:
  void Cluster(const std::string& cluster, const std::string& extra = "") {
    ASSERT_EQ(winsim::profile::Replace(R"({"computer_name": "node1.example")" + extra +
                                       (cluster.empty() ? "" : R"(, "cluster": )" + cluster) + "}"),
              0u)
        << cluster;
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

VolumeEx Discovered(const std::string& guid, const std::vector<std::string>& mounts = {}) {
  VolumeEx volume = volume_ex::MakeVolumeEx({Utf8ToWide(VolumePath(guid)), VolumePath(guid)});
  volume.volume.mountPointNames = mounts;
  return volume;
}

rezeze::ClusterDisk PreviousDisk(const std::string& name, const std::string& id,
                                 rezeze::ClusterDiskStatus::type status) {
  rezeze::ClusterDisk disk;
  disk.name = name;
  disk.id = id;
  disk.status = status;
  disk.lastOnline = 5;
  disk.lastAttached = 7;
  rezeze::ClusterVolume volume;
  volume.id = id + ":0";
  disk.volumes.push_back(volume);
  return disk;
}

// The whole path: disks owned here are ATTACHED, disks online elsewhere ONLINE; answers larger than
// the first buffers (a long cluster name, a long resource name, a value list of two volumes) are read
// whole; the volume list is patched, foreign CSVs leave the backup but stay in the record, and every
// handle is closed with the loader.
TEST_F(ClusterLoaderTest, ReadsTheCsvDisksAndPatchesTheVolumeList) {
  const std::string clusterName = "CLU" + std::string(200, 'x');
  const std::string longDisk = "Cluster Disk " + std::string(300, 'y');
  Cluster(R"({"name": )" + Json(clusterName) + R"(, "nodes": ["NODE1", "NODE2"], "resources": [
    {"name": "Cluster Disk 1", "id": "aaaa-1", "owner": "NODE1", "volumes": [)" +
          VolumeJson(1048576, "Volume1", kLocalGuid) + ", " + VolumeJson(2097152, "Volume3", kLocalGuid2) + R"(]},
    {"name": )" +
          Json(longDisk) + R"(, "id": "bbbb-2", "owner": "NODE2", "volumes": [)" +
          VolumeJson(1048576, "Volume2", kForeignGuid) + "]}]}");
  rezeze::Cluster previous;
  previous.name = "CLU";
  previous.disks.push_back(PreviousDisk("old name", "aaaa-1", rezeze::ClusterDiskStatus::ONLINE));

  std::vector<VolumeEx> volumes{Discovered(kLocalGuid), Discovered(kForeignGuid),
                                Discovered("{33333333-0000-4000-8000-000000000003}", {"E:\\"})};
  std::vector<VolumeEx> backup;
  {
    CClusterInfoLoader loader;
    ASSERT_TRUE(loader.TryLoad(previous));
    EXPECT_EQ(loader.nodeName(), L"node1");
    EXPECT_EQ(loader.systemRoot(), L"C:\\");
    EXPECT_EQ(loader.csvResourceNames(), (std::vector<std::wstring>{L"Cluster Disk 1", Utf8ToWide(longDisk)}));
    const rezeze::Cluster& cluster = loader.cluster();
    EXPECT_EQ(cluster.name, clusterName);
    ASSERT_EQ(cluster.disks.size(), 2u);
    const rezeze::ClusterDisk& local = cluster.disks[0];
    EXPECT_EQ(local.name, "Cluster Disk 1");
    EXPECT_EQ(local.id, "aaaa-1");
    EXPECT_EQ(local.status, rezeze::ClusterDiskStatus::ATTACHED);
    EXPECT_EQ(local.lastOnline, 5);  // taken over by id
    EXPECT_EQ(local.lastAttached, 7);
    ASSERT_EQ(local.volumes.size(), 2u);
    EXPECT_EQ(local.volumes[0].id, "aaaa-1:1048576");
    EXPECT_EQ(local.volumes[0].volumeName, VolumePath(kLocalGuid));
    EXPECT_EQ(local.volumes[1].volumeFriendlyName, "Volume3");
    const rezeze::ClusterDisk& foreign = cluster.disks[1];
    EXPECT_EQ(foreign.name, longDisk);
    EXPECT_EQ(foreign.status, rezeze::ClusterDiskStatus::ONLINE);
    EXPECT_EQ(foreign.lastOnline, 0);
    EXPECT_EQ(log_.Count("Node name: node1.\r\n"), 1u);
    EXPECT_EQ(log_.Count("Resource owner: node2.\r\n"), 1u);
    EXPECT_EQ(log_.Count("Resource is online.\r\n"), 2u);
    EXPECT_EQ(log_.Count("Resource ID: bbbb-2.\r\n"), 1u);

    backup = loader.PatchBackupVolumes(volumes);
    EXPECT_EQ(loader.cluster().disks[1].status, rezeze::ClusterDiskStatus::ONLINE);
    EXPECT_TRUE(loader.cluster().disks[0].volumes[0].enabled);
    EXPECT_FALSE(loader.cluster().disks[0].volumes[1].enabled);  // not discovered here

    // A second load is refused and keeps what the first one read.
    EXPECT_FALSE(loader.TryLoad(rezeze::Cluster()));
    EXPECT_EQ(log_.Count("Cluster information has already been loaded.\r\n"), 1u);
    EXPECT_EQ(loader.cluster().name, clusterName);
    EXPECT_GT(winsim::cluster::Counts().openHandles, 0u);  // the cluster handle
  }
  EXPECT_EQ(winsim::cluster::Counts().openHandles, 0u);
  ASSERT_EQ(backup.size(), 2u);
  EXPECT_EQ(backup[0].volume.uuid, VolumePath(kLocalGuid));
  EXPECT_EQ(backup[0].volume.csvId, "aaaa-1:1048576");
  EXPECT_EQ(backup[0].volume.mountPointNames, std::vector<std::string>{"C:\\ClusterStorage\\Volume1"});
  EXPECT_EQ(backup[1].volume.mountPointNames, std::vector<std::string>{"E:\\"});
  EXPECT_EQ(
      log_.Count("Volume " + VolumePath(kForeignGuid) + " will NOT be backed up because this is not owner node \r\n"),
      1u);
}

// The cycle's order: patch, add the appliance's CSVs this node backed up before, drop the foreign
// ones. The foreign CSV stays while this node has a valid snapshot-name file for it.
TEST_F(ClusterLoaderTest, AddAndDropKeepForeignCsvsWithASnapshotNameFile) {
  Cluster(R"({"name": "CLU", "nodes": ["NODE1", "NODE2"], "resources": [
    {"name": "Cluster Disk 1", "id": "aaaa-1", "owner": "NODE1", "volumes": [)" +
          VolumeJson(1048576, "Volume1", kLocalGuid) + R"(]},
    {"name": "Cluster Disk 2", "id": "bbbb-2", "owner": "NODE2", "volumes": [)" +
          VolumeJson(1048576, "Volume2", kForeignGuid) + R"(, )" + VolumeJson(2097152, "Volume4", kLocalGuid2) +
          "]}]}");
  CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("BACKUP_VOLUMES", "");
  testbed::WriteAll(log_.folder() / (kSystem + "_22222222_0000_4000_8000_000000000002_snapshotname.bin"),
                    std::string(24, 'a') + "@" + std::string(19, 'b') + "\r\n");
  CClusterInfoLoader loader;
  ASSERT_TRUE(loader.TryLoad(rezeze::Cluster()));
  std::vector<VolumeEx> volumes{Discovered(kLocalGuid), Discovered(kForeignGuid)};
  const std::vector<VolumeEx> backup = loader.PatchBackupVolumes(volumes);
  EXPECT_EQ(backup.size(), 1u);

  auto applianceVolume = [](const std::string& guid, const std::string& csvId) {
    rezeze::Volume volume;
    volume.uuid = VolumePath(guid);
    volume.csvId = csvId;
    volume.mountPointNames = {"C:\\ClusterStorage\\Volume4"};
    return volume;
  };
  // Known to the record but without a snapshot-name file: not added.
  loader.AddOwnedClusterVolumes(volumes, {applianceVolume(kLocalGuid2, "bbbb-2:2097152")}, kSystem);
  EXPECT_EQ(volumes.size(), 2u);
  loader.DropForeignClusterVolumes(volumes, kSystem);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].volume.csvId, "aaaa-1:1048576");
  EXPECT_EQ(volumes[1].volume.csvId, "bbbb-2:1048576");  // foreign, kept by its file
  std::filesystem::remove(log_.folder() / (kSystem + "_22222222_0000_4000_8000_000000000002_snapshotname.bin"));
  loader.DropForeignClusterVolumes(volumes, kSystem);
  EXPECT_EQ(volumes.size(), 1u);
}

// Every failing step raises its text, which TryLoad logs; the record is then the appliance's.
TEST_F(ClusterLoaderTest, EachFailingStepLeavesThePreviousRecord) {
  struct Case {
    std::string cluster;
    std::string previousName;
    std::string text;
  };
  const std::string resources = R"("resources": [{"name": "Cluster Disk 1", "id": "aaaa-1", "owner": "NODE1"}])";
  const std::vector<Case> cases = {
      {"", "CLU", "Failover Cluster is not installed on this system."},
      {R"({"node_state": 1})", "CLU", "Failover Cluster is not configured on this system."},
      {R"({"node_state_error": 5})", "CLU", "GetNodeClusterState failed. (0x00000005)"},
      {R"({"name": "CLU", "open_errors": {"NODE1": 5}})", "CLU",
       "This protected system does not belong to a Failover Cluster or failed to open cluster. (0x00000005)"},
      {R"({"name": "CLU", "nodes": ["NODE1"], "node_state": 3})", "",
       "This protected system does not belong to a Failover Cluster or failed to open cluster. (0x000006d9)"},
      {R"({"name": "CLU", "nodes": ["NODE1"], "node_state": 3, "open_errors": {"clu": 1722}})", "CLU",
       "This protected system belonged to a Failover Cluster and failed to open it now. (0x000006ba)"},
      {R"({"name": "CLU", "nodes": ["NODE2", "NODE3"], "node_state": 3})", "CLU", "We are not in cluster CLU anymore."},
      {R"({"name": "CLU", "nodes": ["NODE1"], "node_state": 3, "enum_errors": {"1": {"open": 5}}})", "CLU",
       "CClusterInfoLoader::GetElementsClusterEnum: ClusterOpenEnum failed. (0x00000005)"},
      {R"({"name": "CLU", "name_error": 5})", "CLU", "GetClusterName failed. (0x00000005)"},
      {R"({"name": "CLU", "more_data_loops": ["name"]})", "CLU", "GetClusterName failed. (0x000000ea)"},
      {R"({"name": "CLU", "enum_errors": {"1073741824": {"open": 5}}})", "CLU",
       "CClusterInfoLoader::GetElementsClusterEnum: ClusterOpenEnum failed. (0x00000005)"},
      {R"({"name": "CLU", "enum_errors": {"1073741824": {"index": 1, "error": 13}}, )" + resources + "}", "CLU",
       "CClusterInfoLoader::GetElementsClusterEnum: ClusterEnum failed. (0x0000000d)"},
      {R"({"name": "CLU", "more_data_loops": ["enum"], )" + resources + "}", "CLU",
       "CClusterInfoLoader::GetElementsClusterEnum: ClusterEnum failed. (0x000000ea)"},
  };
  for (const Case& c : cases) {
    Cluster(c.cluster);
    rezeze::Cluster previous;
    previous.name = c.previousName;
    previous.disks.push_back(PreviousDisk("Cluster Disk 1", "aaaa-1", rezeze::ClusterDiskStatus::ATTACHED));
    const std::size_t before = log_.Count(c.text + "\r\n");
    {
      CClusterInfoLoader loader;
      EXPECT_FALSE(loader.TryLoad(previous)) << c.text;
      EXPECT_TRUE(loader.loaded()) << c.text;
      EXPECT_EQ(loader.cluster(), previous) << c.text;
    }
    EXPECT_EQ(log_.Count(c.text + "\r\n"), before + 1) << c.text;
    EXPECT_EQ(winsim::cluster::Counts().openHandles, 0u) << c.text;
  }
  EXPECT_EQ(log_.Count("Cluster service is not running on current node, node has failed or is offline.\r\n"), 4u);
}

// The cluster service is stopped here: the cluster opens by the appliance's name and the load goes on
// while this node is still listed.
TEST_F(ClusterLoaderTest, ANodeThatIsDownReopensTheClusterByTheAppliancesName) {
  Cluster(R"({"name": "CLU", "nodes": ["NODE2", "node1"], "node_state": 3, "resources": [
    {"name": "Cluster Disk 1", "id": "aaaa-1", "owner": "NODE2", "volumes": [)" +
          VolumeJson(0, "Volume1", kLocalGuid) + "]}]}");
  rezeze::Cluster previous;
  previous.name = "CLU";
  CClusterInfoLoader loader;
  ASSERT_TRUE(loader.TryLoad(previous));
  EXPECT_EQ(log_.Count("This node is down.\r\n"), 1u);
  EXPECT_EQ(loader.clusterName(), L"CLU");
  ASSERT_EQ(loader.cluster().disks.size(), 1u);
  EXPECT_EQ(loader.cluster().disks[0].status, rezeze::ClusterDiskStatus::ONLINE);
}

// A disk that cannot be opened, identified or queried keeps the appliance's record of it; an offline
// one keeps that record as OFFLINE; without a record a new OFFLINE disk is made (or none, when even
// the id is unknown). A malformed value list is refused without reading past the answer.
TEST_F(ClusterLoaderTest, DisksThatCannotBeReadKeepTheAppliancesRecord) {
  // A CSV description (syntax 0x10001) claiming 640 bytes, with 100 present.
  const std::string malformed = "0100010080020000" + std::string(2 * 100, '0');
  Cluster(R"({"name": "CLU", "nodes": ["NODE1"], "resources": [
    {"name": "Open fails", "open_error": 5},
    {"name": "Open fails, unknown", "open_error": 5},
    {"name": "No id", "id": "cccc-3", "id_error": 5},
    {"name": "Offline", "id": "dddd-4", "owner": "NODE1", "state": 3},
    {"name": "Offline, unknown", "id": "eeee-5", "owner": "NODE1", "state": 3},
    {"name": "Query fails", "id": "ffff-6", "owner": "NODE1", "info_error": 5},
    {"name": "Not online", "id": "0000-7", "owner": "NODE1", "state": 2, "info_error": 5004},
    {"name": "Malformed", "id": "1111-8", "owner": "NODE1", "value_list": ")" +
          malformed + R"("}]})");
  rezeze::Cluster previous;
  previous.name = "CLU";
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"Open fails", "aaaa-1"}, {"No id", "cccc-3"}, {"Offline", "dddd-4"}, {"Query fails", "ffff-6"}})
    previous.disks.push_back(PreviousDisk(name, id, rezeze::ClusterDiskStatus::ATTACHED));
  CClusterInfoLoader loader;
  ASSERT_TRUE(loader.TryLoad(previous));
  const std::vector<rezeze::ClusterDisk>& disks = loader.cluster().disks;
  ASSERT_EQ(disks.size(), 7u);
  EXPECT_EQ(disks[0], previous.disks[0]);
  EXPECT_EQ(disks[1], previous.disks[1]);
  rezeze::ClusterDisk offline = previous.disks[2];
  offline.status = rezeze::ClusterDiskStatus::OFFLINE;
  EXPECT_EQ(disks[2], offline);
  for (std::size_t i : {3u, 5u, 6u}) {
    EXPECT_EQ(disks[i].status, rezeze::ClusterDiskStatus::OFFLINE) << i;
    EXPECT_TRUE(disks[i].volumes.empty()) << i;
  }
  EXPECT_EQ(disks[3].id, "eeee-5");
  EXPECT_EQ(disks[4], previous.disks[3]);
  EXPECT_EQ(disks[6].id, "1111-8");
  EXPECT_EQ(log_.Count("OpenClusterResource failed. (0x00000005)\r\n"), 2u);
  EXPECT_EQ(log_.Count("Failed to retrieve resource ID. (0x00000005)\r\n"), 1u);
  EXPECT_EQ(log_.Count("Resource is offline.\r\n"), 3u);
  EXPECT_EQ(log_.Count("Failed to retrieve shared volume information. (0x00000005)\r\n"), 1u);
  EXPECT_EQ(log_.Count("Failed to retrieve shared volume information. (0x0000000d)\r\n"), 1u);
  EXPECT_EQ(log_.Count("Malformed shared volume information"), 1u);
}

// A control answer that asks for more room without asking for more than it had ends the query
// instead of looping; the disk keeps the appliance's record.
TEST_F(ClusterLoaderTest, AControlThatNeverFitsEndsTheQuery) {
  Cluster(R"({"name": "CLU", "nodes": ["NODE1"], "more_data_loops": ["control"], "resources": [
    {"name": "Cluster Disk 1", "id": "aaaa-1", "owner": "NODE1"}]})");
  rezeze::Cluster previous;
  previous.disks.push_back(PreviousDisk("Cluster Disk 1", "aaaa-1", rezeze::ClusterDiskStatus::ATTACHED));
  CClusterInfoLoader loader;
  ASSERT_TRUE(loader.TryLoad(previous));
  ASSERT_EQ(loader.cluster().disks.size(), 1u);
  EXPECT_EQ(loader.cluster().disks[0], previous.disks[0]);
  EXPECT_EQ(log_.Count("Failed to retrieve resource ID. (0x000000ea)\r\n"), 1u);
}

// Without the library the load fails at the node state; the missing function stays missing for the
// process, even once the library could be had.
TEST_F(ClusterLoaderTest, WithoutTheLibraryTheLoadFailsAtTheNodeState) {
  Cluster(R"({"library_missing": true, "name": "CLU", "nodes": ["NODE1"]})");
  {
    CClusterInfoLoader loader;
    EXPECT_FALSE(loader.TryLoad(rezeze::Cluster()));
  }
  EXPECT_EQ(log_.Count("GetNodeClusterState failed. (0x0000007f)\r\n"), 1u);
  Cluster(R"({"name": "CLU", "nodes": ["NODE1"]})");
  CClusterInfoLoader again;
  EXPECT_FALSE(again.TryLoad(rezeze::Cluster()));
  EXPECT_EQ(log_.Count("GetNodeClusterState failed. (0x0000007f)\r\n"), 2u);
  EXPECT_EQ(winsim::cluster::Counts().libraryLoads, 0u);
}

// Each function is looked up once for the process; a missing one gives its operation's fallback
// (here an unknown resource state: the disk's volumes cannot be trusted).
TEST_F(ClusterLoaderTest, FunctionsAreLookedUpOnceAndAMissingOneIsRemembered) {
  Cluster(R"({"name": "CLU", "nodes": ["NODE1"], "missing_functions": ["GetClusterResourceState"], "resources": [
    {"name": "Cluster Disk 1", "id": "aaaa-1", "owner": "NODE1", "volumes": [)" +
          VolumeJson(0, "Volume1", kLocalGuid) + "]}]}");
  std::size_t lookups = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) lookups = winsim::cluster::Counts().lookups;  // the first loader has closed its handle
    CClusterInfoLoader loader;
    ASSERT_TRUE(loader.TryLoad(rezeze::Cluster()));
    ASSERT_EQ(loader.cluster().disks.size(), 1u);
    EXPECT_EQ(loader.cluster().disks[0].status, rezeze::ClusterDiskStatus::OFFLINE);
  }
  EXPECT_EQ(winsim::cluster::Counts().lookups, lookups);
  EXPECT_EQ(lookups, 11u);  // the eleven functions, the missing one included, once each
  EXPECT_EQ(winsim::cluster::Counts().libraryLoads, 1u);
  EXPECT_EQ(log_.Count("Resource owner: .\r\n"), 2u);
  EXPECT_EQ(log_.Count("Failed to retrieve shared volume information. (0x0000007f)\r\n"), 2u);
}

// On a Server 2008 without BACKUP_VOLUMES every cluster volume is enabled, discovered here or not.
TEST_F(ClusterLoaderTest, OnServer2008EveryClusterVolumeIsEnabled) {
  Cluster(R"({"name": "CLU", "nodes": ["NODE1"], "resources": [
    {"name": "Cluster Disk 1", "id": "aaaa-1", "owner": "NODE1", "volumes": [)" +
              VolumeJson(0, "Volume1", kLocalGuid) + ", " + VolumeJson(4096, "Volume2", kLocalGuid2) + "]}]}",
          R"(, "os": {"major": 6, "minor": 0, "build": 6002, "product_type": 3})");
  CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("BACKUP_VOLUMES", "");
  CClusterInfoLoader loader;
  ASSERT_TRUE(loader.TryLoad(rezeze::Cluster()));
  std::vector<VolumeEx> volumes{Discovered(kLocalGuid)};
  EXPECT_EQ(loader.PatchBackupVolumes(volumes).size(), 1u);
  EXPECT_TRUE(loader.cluster().disks[0].volumes[0].enabled);
  EXPECT_TRUE(loader.cluster().disks[0].volumes[1].enabled);
}

TEST(ClusterLoaderInstance, DeleteEmptiesTheSlotAndTwoThreadsGetOneLoader) {
  testbed::LogCapture log;
  CDeletableSingleton<CClusterInfoLoader>::DeleteInstance();  // an empty slot: nothing happens
  std::shared_ptr<CClusterInfoLoader> first;
  std::shared_ptr<CClusterInfoLoader> second;
  std::thread a([&] { first = CDeletableSingleton<CClusterInfoLoader>::GetInstance(); });
  std::thread b([&] { second = CDeletableSingleton<CClusterInfoLoader>::GetInstance(); });
  a.join();
  b.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  first->TryLoad(rezeze::Cluster());
  EXPECT_TRUE(first->loaded());
  CDeletableSingleton<CClusterInfoLoader>::DeleteInstance();
  const std::shared_ptr<CClusterInfoLoader> fresh = CDeletableSingleton<CClusterInfoLoader>::GetInstance();
  EXPECT_NE(fresh, first);
  EXPECT_FALSE(fresh->loaded());
}

}  // namespace
