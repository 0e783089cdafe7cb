/*
 * Sends each remote request through Call, which runs a lambda on the current Thrift client and,
 * when the connection fails, has RestoreConnection build a new client and socket from the factory
 * before running the lambda again. Errors reported by the server as InvalidOperation or
 * TApplicationException go straight to the caller instead. The reconnect budget belongs to the
 * object, not to one call, and a successful reconnect does not refill it. Waits between attempts
 * end early on the agent's stop or on one set for the calling thread.
 */
#include "backup_manager_client_ex.h"

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <climits>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "redact.h"

using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;

namespace {

// Not owned, and seen only by the thread that set it: the event must outlive the ScopedExtraStop
// that points here.
thread_local const winsim::Event* tExtraStop = nullptr;

// Multiplies in 64 bits before clamping, so 3000000 seconds gives INT_MAX rather than a wrapped
// value; 1500 gives 1500000.
int TimeoutMs(std::int64_t seconds) {
  return static_cast<int>(std::clamp<std::int64_t>(seconds * 1000, 0, INT_MAX));
}

}  // namespace

// Keeps the pointer it replaces, so scopes can nest; they must end in reverse order and on the
// thread that opened them.
BackupManagerClientEx::ScopedExtraStop::ScopedExtraStop(const winsim::Event& stop) : previous_(tExtraStop) {
  tExtraStop = &stop;
}
BackupManagerClientEx::ScopedExtraStop::~ScopedExtraStop() { tExtraStop = previous_; }

std::unique_ptr<BackupManagerClientEx> BackupManagerClientEx::Create(std::int32_t socketTimeoutSeconds,
                                                                     ConnectionFactory factory,
                                                                     StopWait stopWait, std::size_t attempts) {
  // The first connection is made outside the attempts budget and without a retry: null yields no
  // object, and an exception from the factory reaches the caller.
  std::unique_ptr<CreateParams> params = factory();
  if (!params) return nullptr;
  return std::unique_ptr<BackupManagerClientEx>(new BackupManagerClientEx(
      socketTimeoutSeconds, std::move(factory), std::move(stopWait), attempts, std::move(*params)));
}

// Only stores the timeout; it is put on a socket later, by RestoreConnection or when
// CallWithTimeout ends.
BackupManagerClientEx::BackupManagerClientEx(std::int32_t socketTimeoutSeconds, ConnectionFactory factory,
                                             StopWait stopWait, std::size_t attempts, CreateParams params)
    : factory_(std::move(factory)),
      stopWait_(std::move(stopWait)),
      client_(std::move(params.client)),
      socket_(std::move(params.socket)),
      socketTimeoutSeconds_(socketTimeoutSeconds),
      attemptsLeft_(attempts) {}

// Redaction runs before escaping, because an escaped secret might no longer match the text being
// searched for. Call uses this for each exception it catches, including those it then retries.
void BackupManagerClientEx::LogThriftCallFailure(const std::string& text) {
  // Exception texts may echo what was sent, the identity secrets among it.
  const std::string shown = RedactSecret(RedactSecret(text, perm_), reg_);
  CLogManager::GetInstance().LogError(kLogToFile, L"Failed to call thrift %S.\r\n",
                                      voduzo::EscapeOutsideText(shown));
}

// Returns true as soon as a stop is seen, false once the time has passed. Zero ms makes it a plain
// poll.
bool BackupManagerClientEx::StopRequested(std::uint32_t ms) {
  if (tExtraStop == nullptr) return stopWait_ && stopWait_(ms);
  // Watch both the agent's stop and the calling thread's own one, in short slices.
  constexpr std::uint32_t kSliceMs = 50;
  std::uint32_t left = ms;
  // The body runs at least once, so 0 ms still checks both stops. A wait of 120 ms goes in slices
  // of 50, 50 and 20, and the thread's own stop is noticed at the next slice boundary.
  do {
    const std::uint32_t slice = std::min(left, kSliceMs);
    if (tExtraStop->Wait(0) == winsim::kWaitObject0) return true;
    if (stopWait_ && stopWait_(slice)) return true;
    left -= slice;
  } while (left > 0);
  // Catches a stop that was set during the last slice.
  return tExtraStop->Wait(0) == winsim::kWaitObject0;
}

// A connection without a socket is accepted and left without timeouts from here.
void BackupManagerClientEx::ApplySocketTimeout(std::int32_t seconds) {
  if (!socket_) return;
  socket_->setSendTimeout(TimeoutMs(seconds));
  socket_->setRecvTimeout(TimeoutMs(seconds));
}

// Returns true with a fresh client and socket in place, or false when stopped, out of attempts or
// refused by the server. On false the old client and socket stay as they were.
bool BackupManagerClientEx::RestoreConnection() {
  CLogManager& log = CLogManager::GetInstance();
  for (;;) {
    if (StopRequested(0)) return false;
    if (attemptsLeft_ == 0) {
      log.LogError(kLogToFile, L"Attempts to stabilize the connection have been exhausted.\r\n");
      return false;
    }
    log.LogInfo(kLogToFile, L"Trying to restore remote connection. Attempts left: %zu.\r\n", attemptsLeft_);
    // Counted before the factory runs, so an attempt that throws is spent just like one that
    // returns null.
    --attemptsLeft_;
    try {
      std::unique_ptr<CreateParams> params = factory_();
      if (params) {
        log.LogInfo(kLogToFile, L"Successful reconnect\r\n");
        client_ = std::move(params->client);
        socket_ = std::move(params->socket);
        // During CallWithTimeout this field holds the longer limit, so the repeated request keeps
        // it on the new socket.
        ApplySocketTimeout(socketTimeoutSeconds_);
        return true;
      }
      log.LogWarning(kLogToFile, L"Reconnection attempts left: %zu.\r\n", attemptsLeft_);
    } catch (const rezeze::InvalidOperation& e) {
      log.LogWarning(kLogToFile, L"Failed to restore connection: %S.\r\n", voduzo::EscapeOutsideText(e.what()));
      return false;
    } catch (const TApplicationException& e) {
      log.LogWarning(kLogToFile, L"Failed to restore connection: %S.\r\n", voduzo::EscapeOutsideText(e.what()));
      return false;
    } catch (const std::exception& e) {
      log.LogWarning(kLogToFile, L"Failed to restore connection: %S.\r\n", voduzo::EscapeOutsideText(e.what()));
    }
    // The result can be ignored since the loop's first check asks again; this only makes the delay
    // interruptible.
    StopRequested(kReconnectWaitMs);
  }
}

// The lambda may run several times, once per connection, so it must build its result afresh and
// not consume what it captures.
template <class F>
auto BackupManagerClientEx::Call(F&& call) -> decltype(call(std::declval<rezeze::BackupManagerIf&>())) {
  for (;;) {
    try {
      // The exchange clears the flag, so one request causes one drop. The exception thrown here
      // lands in the last handler below and takes the ordinary reconnect path.
      if (reconnectPending_.exchange(false)) {
        if (socket_) socket_->close();
        throw TTransportException(TTransportException::NOT_OPEN, "connection dropped for reconnect");
      }
      return call(*client_);
    } catch (const rezeze::InvalidOperation& e) {
      LogThriftCallFailure(e.what());
      throw;
    } catch (const TApplicationException& e) {
      LogThriftCallFailure(e.what());
      throw;
    } catch (const std::exception& e) {
      LogThriftCallFailure(e.what());
      // The bare throw passes on the original call's exception, not one from the reconnect
      // attempts, which RestoreConnection has already handled.
      if (!RestoreConnection()) throw;
    }
  }
}

// Raises the timeout for one call, reconnects included, and puts the previous one back on return
// or exception. The destructor works on whichever socket is current by then, which may not be the
// one the call began with.
template <class F>
auto BackupManagerClientEx::CallWithTimeout(std::int32_t seconds, F&& call)
    -> decltype(call(std::declval<rezeze::BackupManagerIf&>())) {
  struct Restore {
    BackupManagerClientEx& self;
    std::int32_t previous;
    ~Restore() {
      self.socketTimeoutSeconds_ = previous;
      self.ApplySocketTimeout(previous);
    }
  } restore{*this, socketTimeoutSeconds_};
  ApplySocketTimeout(seconds);
  // Must follow the construction of restore, which has to capture the old value first.
  socketTimeoutSeconds_ = seconds;
  return Call(std::forward<F>(call));
}

// Thrift returns strings and structs through a reference parameter. Declaring r inside the lambda
// gives each attempt an empty one, so a half-read answer is not carried into the next.
std::string BackupManagerClientEx::getUuid() {
  return Call([&](rezeze::BackupManagerIf& c) { std::string r; c.getUuid(r); return r; });
}
bool BackupManagerClientEx::isRegistered() {
  return Call([&](rezeze::BackupManagerIf& c) { return c.isRegistered(perm_, uuid_); });
}
std::string BackupManagerClientEx::getDeviceEncryptionPassphrase() {
  std::string answer =
      Call([&](rezeze::BackupManagerIf& c) { std::string r; c.getDeviceEncryptionPassphrase(r, perm_, uuid_); return r; });
  // An empty answer is logged but still returned, so the caller has to check for it.
  if (answer.empty()) CLogManager::GetInstance().LogError(kLogToFile, L"Empty passphrase was gotten.\r\n");
  return answer;
}
// Identifies itself with reg_, passed both first and last, where the other identified calls use
// perm_.
std::string BackupManagerClientEx::registerProtectedSystem(const rezeze::ProtectedSystem& system) {
  return Call([&](rezeze::BackupManagerIf& c) {
    std::string r;
    c.registerProtectedSystem(r, reg_, system, "", reg_);
    return r;
  });
}
bool BackupManagerClientEx::updateProtectedSystem(const rezeze::ProtectedSystem& system) {
  return Call([&](rezeze::BackupManagerIf& c) { return c.updateProtectedSystem(perm_, system); });
}
rezeze::ProtectedSystem BackupManagerClientEx::getProtectedSystem() {
  return Call([&](rezeze::BackupManagerIf& c) { rezeze::ProtectedSystem r; c.getProtectedSystem(r, perm_, uuid_); return r; });
}
bool BackupManagerClientEx::checkin() {
  return Call([&](rezeze::BackupManagerIf& c) { return c.checkin(perm_, uuid_); });
}
rezeze::VolumeTransferServer BackupManagerClientEx::startBackup() {
  return Call([&](rezeze::BackupManagerIf& c) { rezeze::VolumeTransferServer r; c.startBackup(r, perm_, uuid_); return r; });
}
// Allows 1500 seconds, 25 minutes, for the answer instead of the usual socket timeout.
bool BackupManagerClientEx::backupCompleteCheck() {
  return CallWithTimeout(1500, [&](rezeze::BackupManagerIf& c) { return c.backupCompleteCheck(perm_, uuid_); });
}
bool BackupManagerClientEx::backupComplete(bool status, const std::string& reason) {
  return Call([&](rezeze::BackupManagerIf& c) { return c.backupComplete(perm_, uuid_, status, reason); });
}
rezeze::WorkMessage BackupManagerClientEx::getPendingJob() {
  return Call([&](rezeze::BackupManagerIf& c) { rezeze::WorkMessage r; c.getPendingJob(r, perm_, uuid_); return r; });
}
// Call also serves void requests, since returning a void expression is valid. The percentage is
// sent as given, without a range check.
void BackupManagerClientEx::percentageComplete(std::int32_t percentageCompleted) {
  Call([&](rezeze::BackupManagerIf& c) { c.percentageComplete(perm_, uuid_, percentageCompleted); });
}
std::string BackupManagerClientEx::ping(const std::string& pingmsg) {
  return Call([&](rezeze::BackupManagerIf& c) { std::string r; c.ping(r, pingmsg); return r; });
}
std::string BackupManagerClientEx::getLastSnapshotName() {
  return Call([&](rezeze::BackupManagerIf& c) { std::string r; c.getLastSnapshotName(r, perm_, uuid_); return r; });
}
std::vector<rezeze::SNAPSHOT_NAME> BackupManagerClientEx::getLastSnapshotNames() {
  return Call([&](rezeze::BackupManagerIf& c) {
    std::vector<rezeze::SNAPSHOT_NAME> r;
    c.getLastSnapshotNames(r, perm_, uuid_);
    return r;
  });
}
std::string BackupManagerClientEx::setLastSnapshotNames(const std::vector<rezeze::Volume>& volumes) {
  return Call([&](rezeze::BackupManagerIf& c) { std::string r; c.setLastSnapshotNames(r, perm_, uuid_, volumes); return r; });
}
bool BackupManagerClientEx::applianceCanVirtualize() {
  return Call([&](rezeze::BackupManagerIf& c) { return c.applianceCanVirtualize(); });
}
void BackupManagerClientEx::sendVolumeAlerts(const std::vector<std::string>& missing,
                                             const std::vector<std::string>& failed,
                                             const std::vector<std::string>& conflicting) {
  Call([&](rezeze::BackupManagerIf& c) { c.sendVolumeAlerts(perm_, uuid_, missing, failed, conflicting, true); });
}
// Without a value it asks about this client's own uuid_; a present but empty string is sent as it
// is.
rezeze::Cluster BackupManagerClientEx::getClusterInfo(const std::optional<std::string>& uuid) {
  return Call([&](rezeze::BackupManagerIf& c) {
    rezeze::Cluster r;
    c.getClusterInfo(r, perm_, uuid ? *uuid : uuid_);
    return r;
  });
}
void BackupManagerClientEx::setClusterInfo(const rezeze::Cluster& clusterInfo) {
  Call([&](rezeze::BackupManagerIf& c) { c.setClusterInfo(perm_, uuid_, clusterInfo); });
}
bool BackupManagerClientEx::canTransferDumps() {
  return Call([&](rezeze::BackupManagerIf& c) { return c.canTransferDumps(); });
}
std::map<std::int32_t, std::int32_t> BackupManagerClientEx::getApplianceFeatures() {
  return Call([&](rezeze::BackupManagerIf& c) { std::map<std::int32_t, std::int32_t> r; c.getApplianceFeatures(r); return r; });
}
// Waits up to 1800 seconds, 30 minutes, whereas backupComplete keeps the normal timeout. The final
// argument is fixed at false.
bool BackupManagerClientEx::backupComplete2(bool status, const std::string& reason) {
  return CallWithTimeout(1800, [&](rezeze::BackupManagerIf& c) { return c.backupComplete2(perm_, uuid_, status, reason, false); });
}
void BackupManagerClientEx::sendAgentConfiguration(const std::map<std::string, std::string>& config) {
  Call([&](rezeze::BackupManagerIf& c) { c.sendAgentConfiguration(perm_, uuid_, config, ""); });
}
void BackupManagerClientEx::sendDiskMetadata(const std::vector<rezeze::DiskMetadata>& meta) {
  Call([&](rezeze::BackupManagerIf& c) { c.sendDiskMetadata(perm_, uuid_, meta); });
}
std::string BackupManagerClientEx::getParamsJSON() {
  return Call([&](rezeze::BackupManagerIf& c) { std::string r; c.getParamsJSON(r, perm_, uuid_); return r; });
}
void BackupManagerClientEx::sendLocalCacheVerificationStats(const rezeze::LocalCacheVerificationStats& stats) {
  Call([&](rezeze::BackupManagerIf& c) { c.sendLocalCacheVerificationStats(perm_, uuid_, stats); });
}
