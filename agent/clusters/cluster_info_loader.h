// CClusterInfoLoader: this node's view of its failover cluster, read through the cluster library
// (bound lazily, each function looked up once for the life of the process, a missing one
// remembered): the CSV disks and volumes as the rezeze::Cluster record the cycle sends, and the
// patching of the discovered volume list with it. One instance per process at a time, through
// CDeletableSingleton<CClusterInfoLoader>; its operations run on the backup cycle's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/volume_model/volume_records.h"
#include "common/singleton/named_singleton.h"
#include "rezeze_types.h"
#include "winsim/cluster/cluster_api.h"

class CClusterInfoLoader {
 public:
  static constexpr wchar_t kInstanceMutexName[] = L"CDeletableSingleton<class CClusterInfoLoader>::GetInstance";

  // Owner of one cluster library handle: destroying it or giving it a new handle closes the one it
  // holds. Move-only.
  template <class Handle>
  class IHandleWrapper {
   public:
    IHandleWrapper() = default;
    IHandleWrapper(const IHandleWrapper&) = delete;
    IHandleWrapper& operator=(const IHandleWrapper&) = delete;
    virtual ~IHandleWrapper() = default;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void Assign(Handle handle) {
      if (handle_ != nullptr) Close();
      handle_ = handle;
    }
    // Closes the handle when there is one and clears it.
    virtual void Close() = 0;

   protected:
    Handle handle_ = nullptr;
  };
  class CHCluster : public IHandleWrapper<winsim::cluster::HCLUSTER> {
   public:
    ~CHCluster() override { Close(); }
    void Close() override;
  };
  class CHResource : public IHandleWrapper<winsim::cluster::HRESOURCE> {
   public:
    ~CHResource() override { Close(); }
    void Close() override;
  };

  CClusterInfoLoader() = default;

  // Load, with its failure logged ("Unknown exception" for one without text) and answered false.
  bool TryLoad(const rezeze::Cluster& previous);
  // Reads the cluster; raises AgentException with the step's text on failure, the cluster record then
  // being `previous` (a second call raises "Cluster information has already been loaded." and keeps
  // the record).
  void Load(const rezeze::Cluster& previous);

  // The names of the cluster's objects of `type`; raises AgentException when the enumeration fails.
  std::vector<std::wstring> GetElementsClusterEnum(winsim::cluster::HCLUSTER cluster, std::uint32_t type);

  // The record handling with this loader's cluster record and system root (see cluster_volumes.h).
  // All cluster volumes are enabled on a Server 2008 (version code 5, not a workstation) without
  // BACKUP_VOLUMES entries.
  std::vector<VolumeEx> PatchBackupVolumes(std::vector<VolumeEx>& volumes);
  void AddOwnedClusterVolumes(std::vector<VolumeEx>& volumes, const std::vector<rezeze::Volume>& applianceVolumes,
                              const std::string& systemGuid);
  void DropForeignClusterVolumes(std::vector<VolumeEx>& volumes, const std::string& systemGuid);

  const rezeze::Cluster& cluster() const { return cluster_; }
  bool loaded() const { return loaded_; }
  const std::wstring& nodeName() const { return nodeName_; }
  const std::wstring& clusterName() const { return clusterName_; }
  const std::vector<std::wstring>& csvResourceNames() const { return csvResourceNames_; }
  const std::wstring& windowsFolder() const { return windowsFolder_; }
  const std::wstring& systemRoot() const { return systemRoot_; }

 private:
  void LoadSteps(const rezeze::Cluster& previous);
  void OpenTheCluster(const rezeze::Cluster& previous);
  void ReadClusterName();
  std::optional<rezeze::ClusterDisk> ReadDisk(const std::wstring& resourceName, const rezeze::Cluster& previous);

  std::wstring nodeName_;
  std::wstring clusterName_;
  std::vector<std::wstring> csvResourceNames_;
  CHCluster clusterHandle_;
  bool loaded_ = false;
  std::wstring windowsFolder_;
  std::wstring systemRoot_;
  rezeze::Cluster cluster_;
};
