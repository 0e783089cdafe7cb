// BackupManagerClientEx: the agent's one control-service client. It fills in the identity texts,
// restores a broken connection through its connection factory and repeats the call, and gives the
// two completion calls their long socket time-outs. Reached only through CSafeClient handles: every
// member runs with the process-wide client lock held, except Create and MarkForReconnect.
#pragma once

#include <thrift/transport/TSocket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BackupManager.h"
#include "winsim/sync/sync.h"

// Given milliseconds, true when the agent's stop was requested within that time.
using StopWait = std::function<bool(std::uint32_t)>;

class BackupManagerClientEx {
 public:
  struct CreateParams {
    std::shared_ptr<rezeze::BackupManagerIf> client;
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
  };
  // Gives a fresh, proven connection or nothing; may throw.
  using ConnectionFactory = std::function<std::unique_ptr<CreateParams>()>;

  static constexpr std::uint32_t kReconnectWaitMs = 10'000;

  // Calls the factory once; null when it gives nothing. Its exceptions reach the caller.
  static std::unique_ptr<BackupManagerClientEx> Create(std::int32_t socketTimeoutSeconds,
                                                       ConnectionFactory factory, StopWait stopWait,
                                                       std::size_t attempts);

  ConnectionFactory GetConnectionFactory() const { return factory_; }
  bool RestoreConnection();
  void LogThriftCallFailure(const std::string& text);

  void SetUuid(std::string uuid) { uuid_ = std::move(uuid); }
  void SetReg(std::string reg) { reg_ = std::move(reg); }
  void SetPerm(std::string perm) { perm_ = std::move(perm); }
  std::size_t AttemptsLeft() const { return attemptsLeft_; }
  std::shared_ptr<apache::thrift::transport::TSocket> Socket() const { return socket_; }

  // Safe without the lock: the next call drops the current connection and reconnects first. Used
  // when a call may have been left half-done by a thread that was given up on.
  void MarkForReconnect() { reconnectPending_ = true; }

  // While alive on a thread, the reconnect waits of that thread also end when `stop` is set.
  class ScopedExtraStop {
   public:
    explicit ScopedExtraStop(const winsim::Event& stop);
    ~ScopedExtraStop();

   private:
    const winsim::Event* previous_;
  };

  std::string getUuid();
  bool isRegistered();
  std::string getDeviceEncryptionPassphrase();
  std::string registerProtectedSystem(const rezeze::ProtectedSystem& system);
  bool updateProtectedSystem(const rezeze::ProtectedSystem& system);
  rezeze::ProtectedSystem getProtectedSystem();
  bool checkin();
  rezeze::VolumeTransferServer startBackup();
  bool backupCompleteCheck();
  bool backupComplete(bool status, const std::string& reason);
  rezeze::WorkMessage getPendingJob();
  void percentageComplete(std::int32_t percentageCompleted);
  std::string ping(const std::string& pingmsg);
  std::string getLastSnapshotName();
  std::vector<rezeze::SNAPSHOT_NAME> getLastSnapshotNames();
  std::string setLastSnapshotNames(const std::vector<rezeze::Volume>& volumes);
  bool applianceCanVirtualize();
  void sendVolumeAlerts(const std::vector<std::string>& missing, const std::vector<std::string>& failed,
                        const std::vector<std::string>& conflicting);
  rezeze::Cluster getClusterInfo(const std::optional<std::string>& uuid = std::nullopt);
  void setClusterInfo(const rezeze::Cluster& clusterInfo);
  bool canTransferDumps();
  std::map<std::int32_t, std::int32_t> getApplianceFeatures();
  bool backupComplete2(bool status, const std::string& reason);
  void sendAgentConfiguration(const std::map<std::string, std::string>& config);
  void sendDiskMetadata(const std::vector<rezeze::DiskMetadata>& meta);
  std::string getParamsJSON();
  void sendLocalCacheVerificationStats(const rezeze::LocalCacheVerificationStats& stats);

 private:
  BackupManagerClientEx(std::int32_t socketTimeoutSeconds, ConnectionFactory factory, StopWait stopWait,
                        std::size_t attempts, CreateParams params);

  // The reconnecting call: an exception reply reaches the caller at once; any other failure
  // restores the connection and repeats the call with the same arguments.
  template <class F>
  auto Call(F&& call) -> decltype(call(std::declval<rezeze::BackupManagerIf&>()));
  template <class F>
  auto CallWithTimeout(std::int32_t seconds, F&& call) -> decltype(call(std::declval<rezeze::BackupManagerIf&>()));
  bool StopRequested(std::uint32_t ms);
  void ApplySocketTimeout(std::int32_t seconds);

  ConnectionFactory factory_;
  StopWait stopWait_;
  std::shared_ptr<rezeze::BackupManagerIf> client_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::int32_t socketTimeoutSeconds_;
  std::size_t attemptsLeft_;
  std::string uuid_, reg_, perm_;
  std::atomic<bool> reconnectPending_{false};
};
