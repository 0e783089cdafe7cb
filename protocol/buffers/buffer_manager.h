// The data channel's pool of transfer buffers. Each AsyncOverLapped is at once the overlapped record
// of one read, a 64 KiB data area, the request records of the BackupAgent calls that send it and one
// data connection of its own; BufferManager owns them all, hands them out and takes them back,
// waiting while none is free. A buffer is used by one thread at a time (its holder between GetBuffer
// and PutBuffer); GetBuffer, PutBuffer, the block size and IsBackupManagerReachable are safe from any
// thread, Configure, Connect, CleanTransport and DropBufferReferences belong to the backup cycle's
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BackupAgent.h"
#include "protocol/buffers/buffer_owner.h"
#include "protocol/buffers/compressor.h"
#include "protocol/buffers/network_rate_limiter.h"
#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/connection_settings.h"
#include "protocol/connection/safe_client.h"
#include "winsim/iocp/completion_port.h"
#include "winsim/sync/sync.h"

class BufferManager;

// What the backup cycle gives BufferManager::Connect.
struct TransferSettings {
  bool selfSigned = false;
  bool flushSupported = false;
  bool socketTimeoutGiven = false;
  bool directToCloud = false;
  std::int32_t socketTimeout = 300;  // seconds
  std::string host;
  std::int32_t port = 0;
  std::string permId;
  bool useCompression = false;
  std::string compressionAlgorithm;
  std::uint32_t compressionLevel = 0;
};

// The operation results of the data channel: 0 done, 1 refused by the appliance or failed, 2 the
// connection is lost and could not be reopened.
class AsyncOverLapped : public winsim::Overlapped {
 public:
  // Opens a new data connection; null or a throw means none could be made.
  using Connector = std::function<std::shared_ptr<rezeze::BackupAgentIf>()>;

  // A pool buffer: data area of `capacity` bytes, `attempts` connection attempts per reset.
  AsyncOverLapped(BufferManager* owner, std::uint32_t capacity, std::int32_t attempts);
  // A buffer outside a pool's connection set-up: its connections come from `connect`. Without a
  // compressor it asks with get, otherwise with getCompressed in the compressor's method and level.
  explicit AsyncOverLapped(Connector connect, std::shared_ptr<const Compressor::ICompressor> compressor = nullptr);
  ~AsyncOverLapped();
  AsyncOverLapped(const AsyncOverLapped&) = delete;
  AsyncOverLapped& operator=(const AsyncOverLapped&) = delete;

  // Sends the block (put or putCompressed) after the owner's change decision and local cache write.
  std::int32_t sendData();
  std::int32_t sendTruncate();
  std::int32_t sendFlush();
  std::int32_t sendPunchMany(const rezeze::PunchMany& request);
  // The answer lands in data(). A lost connection is reconnected at most once per request.
  std::int32_t getData(const rezeze::Get& request, bool allowDirty);
  std::int32_t getCompressionMethods(std::vector<std::string>& methods);

  // (Re)opens the data connection and authorizes it with the perm id (none when empty), spending
  // the attempts left. A refused authorization or an InvalidOperation ends it at once; a transport
  // failure waits 10 s (ended by the manager's or the service's stop) and tries again, but the third
  // failure in a row while BackupManager answers ends it ("data server is down - need restart").
  // A stop signalled before an attempt ends it too. True once connected.
  bool ReconnectTransport(const std::string& reason);
  // Logs the loss and reports it to the transmitter (state 5, error text, stop).
  void OnConnectionLost(const std::string& exceptionText);

  // Back to the state of a fresh buffer, keeping the connection, requests and settings.
  void ResetForReuse();

  rezeze::Data& data() { return dataRequest; }
  void Reset() { dataRequest = rezeze::Data(); }
  unsigned char* area() const { return area_; }
  std::uint32_t capacity() const { return capacity_; }
  BufferManager* owner() const { return owner_; }

  std::uint32_t m_length = 0;
  std::int64_t m_offset = 0;
  IBufferOwner* ownHandler = nullptr;
  std::int64_t m_startOffset = 0;
  std::int64_t m_blockNumber = -1;
  rezeze::Data dataRequest;
  rezeze::Truncate truncateRequest;
  std::string flushVolumeId;
  IBufferOwner* transmitter = nullptr;
  // The transmitter counts this buffer's overlapped read in flight until a worker has handled it.
  bool readCounted = false;
  std::shared_ptr<rezeze::BackupAgentIf> m_transport;
  std::shared_ptr<const Compressor::ICompressor> compressor;
  std::string permId;
  bool flushSupported = false;
  std::int32_t attemptsLeft = 0;
  std::uint32_t attemptsAllowed = 0;

 private:
  void Ask(const rezeze::Get& request, bool allowDirty);
  void SendBlock();
  void FailTransmitter(const std::string& text);
  std::string VolumeNameForMessages() const;
  std::int32_t Account(std::int64_t bytes);
  std::string ServerAddress() const;

  BufferManager* owner_ = nullptr;
  std::uint32_t capacity_ = 0;
  unsigned char* area_ = nullptr;
  Connector connect_;
};

class BufferManager {
 public:
  static constexpr wchar_t kInstanceMutexName[] = L"BufferManager::GetInstance";
  static constexpr std::uint32_t kBlockSize = 0x10000;
  static constexpr std::int32_t kDefaultAllowedRetries = 64;
  // CleanTransport's pauses for buffers still out.
  static constexpr int kCleanPauses = 720;
  static constexpr std::uint32_t kCleanPauseMs = 500;
  static constexpr std::uint32_t kReconnectWaitMs = 10'000;

  // Chooses the backup's compressor from the configured algorithm and level and the appliance's list;
  // null: blocks go uncompressed.
  using CompressorChooser = std::function<std::unique_ptr<Compressor::ICompressor>(
      const std::string& algorithm, std::uint32_t level, const std::vector<std::string>& applianceList)>;
  // Opens a data connection for a buffer; the default calls ConnectionSettings::CreateBackupAgentClient.
  using DataConnector = std::function<std::shared_ptr<rezeze::BackupAgentIf>(const ConnectionSettings&)>;

  // The process-wide manager, made on first use under the named mutex "BufferManager::GetInstance".
  // When that mutex cannot be created it logs ERROR "Failed to create named mutex (0x%08lx) \r\n"
  // and throws the plain text (const char*) "Failed to create named mutex"; the slot stays as it was.
  static std::shared_ptr<BufferManager> GetInstance();
  // Ends the manager in the slot and empties it, so the next GetInstance makes a new one: the stop
  // event is signalled (ending reconnection waits), the buffers are destroyed as their holders give
  // them back, the management client copy is released. Called at the end of a cycle.
  static void DestroyInstance();

  // Construction reads NETWORK_MBPS and makes 4 x the processor count buffers (at most 32 unless
  // NUM_CONNECTIONS says otherwise). Throws the plain text "Unable to allocate buffers" when a data
  // area cannot be committed.
  BufferManager();
  ~BufferManager();
  BufferManager(const BufferManager&) = delete;
  BufferManager& operator=(const BufferManager&) = delete;

  void Configure(std::optional<winsim::Event> serviceStop, CSafeClient<BackupManagerClientEx> client);
  // `mbps`: the limit in force; NETWORK_MAX_MBPS of rezeze.cfg is the link's speed.
  void SetNetworkSpeedLimit(double mbps);
  void AllocateBuffers(std::int32_t requested);
  bool Connect(const TransferSettings& settings);
  // Waits without time-out until a buffer is free.
  AsyncOverLapped* GetBuffer();
  // Resets the buffer and returns it; a buffer CleanTransport already replaced is freed here.
  void PutBuffer(AsyncOverLapped* buffer);
  bool CleanTransport();
  void DropBufferReferences();
  bool IsBackupManagerReachable();

  // A buffer made outside the pool's sizing (the range download's own connector).
  void AddBuffer(std::unique_ptr<AsyncOverLapped> buffer);

  std::uint32_t blockSize() const { return kBlockSize; }
  std::int32_t bufferCount() const;
  std::int32_t freeCount() const;
  bool transferActive() const { return transferActive_.load(); }
  std::optional<ConnectionSettings> settings() const;
  CNetworkRateLimiter& rateLimiter() { return limiter_; }
  std::shared_ptr<const Compressor::ICompressor> compressor() const;
  const winsim::Event& stopEvent() const { return stop_; }
  std::optional<winsim::Event> serviceStopEvent() const;
  std::vector<AsyncOverLapped*> allBuffers() const;

  // Counts bytes against the network limit (it may sleep); the pause in milliseconds.
  std::int32_t CountNetworkBytes(std::int64_t bytes);
  // Test seam: sees every count, also without a limit.
  void SetNetworkCounterForTesting(std::function<void(std::int64_t)> counter) { counter_ = std::move(counter); }

  void SetCompressorChooser(CompressorChooser chooser) { chooser_ = std::move(chooser); }
  void SetDataConnector(DataConnector connector) { connector_ = std::move(connector); }
  const DataConnector& dataConnector() const { return connector_; }

 private:
  std::unique_ptr<AsyncOverLapped> MakeBuffer(std::int32_t attempts);
  void SetUpCompression(const TransferSettings& settings);

  mutable std::mutex lock_;  // guards free_, owned_, retiredOwned_, the pointers below and `settings_`
  std::condition_variable put_;
  std::vector<AsyncOverLapped*> free_;
  std::vector<std::unique_ptr<AsyncOverLapped>> owned_;
  // Buffers CleanTransport gave up on: still held by someone, freed when they come back.
  std::vector<std::unique_ptr<AsyncOverLapped>> retiredOwned_;
  winsim::Event stop_{winsim::Event::ResetMode::kManual, false};
  std::optional<winsim::Event> serviceStop_;
  std::atomic<bool> transferActive_{false};
  std::optional<ConnectionSettings> settings_;
  CNetworkRateLimiter limiter_;
  std::shared_ptr<const Compressor::ICompressor> compressor_;
  CSafeClient<BackupManagerClientEx> client_;
  CompressorChooser chooser_;
  DataConnector connector_;
  std::function<void(std::int64_t)> counter_;
};

// log2(a / b) when b is not 0 and a / b is 1, 2, 4, ... 128; otherwise -1.
std::int32_t BlockSizeShift(std::uint32_t a, std::uint32_t b);
