/*
 * Runs a pool of transfer buffers from two lists under one lock: owned_ keeps the buffers alive,
 * free_ points at those nobody holds. GetBuffer sleeps on put_ until free_ has an entry, and
 * PutBuffer resets a buffer, lists it again and wakes a waiter. Connect waits until the pool is
 * complete, opens a connection for each buffer and then settles the compressor they share.
 * CleanTransport ends a transfer and swaps buffers that did not come back for new ones, parking
 * the old in retiredOwned_ until their holders return them.
 */
#include "protocol/buffers/buffer_manager.h"

#include <algorithm>
#include <exception>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/singleton/named_singleton.h"
#include "winsim/clock/clock.h"
#include "winsim/machine/system_facts.h"

namespace {

constexpr std::int32_t kDefaultCap = 32;

CConfigFile& Settings() { return CConfigFile::GetInstance("default", "rezeze.cfg"); }

// A reported count of 0 is read as 1, so the multiples asked for by the constructor and Connect
// are never 0; GetBuffer would wait forever on an empty pool.
std::uint32_t ProcessorCount() {
  winsim::SystemInfo system;
  winsim::GetNativeSystemInfo(&system);
  return system.numberOfProcessors == 0 ? 1 : system.numberOfProcessors;
}

}  // namespace

// The division drops the remainder: 65,536 / 4,096 is 16 and gives 4, and 10 / 4 is 2 and gives 1.
// When a is smaller than b the ratio is 0, which matches no power and gives -1.
std::int32_t BlockSizeShift(std::uint32_t a, std::uint32_t b) {
  if (b == 0) return -1;
  const std::uint32_t ratio = a / b;
  for (std::int32_t shift = 0; shift < 8; ++shift)
    if (ratio == (1u << shift)) return shift;
  return -1;
}

std::shared_ptr<BufferManager> BufferManager::GetInstance() {
  return NamedMutexSingleton<BufferManager>::GetInstance(kInstanceMutexName, [](winsim::WinError error) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Failed to create named mutex (0x%08lx) \r\n", error);
    throw "Failed to create named mutex";
  });
}

void BufferManager::DestroyInstance() {
  // Reconnection waits end at once; the buffers go with the last holder of the manager.
  if (std::shared_ptr<BufferManager> manager = NamedMutexSingleton<BufferManager>::Peek()) {
    // Signalled before the lock is taken, so waits on the event end even if the lock is busy. The
    // guard is destroyed before the shared pointer, so the mutex is unlocked while the manager
    // still exists.
    manager->stop_.Set();
    std::lock_guard<std::mutex> hold(manager->lock_);
    manager->client_ = CSafeClient<BackupManagerClientEx>();
  }
  NamedMutexSingleton<BufferManager>::DeleteInstance();
}

// With 4 processors this asks for 16 buffers; from 8 processors on, the cap of 32 decides unless
// NUM_CONNECTIONS is set.
BufferManager::BufferManager() {
  CConfigFile& config = Settings();
  config.Load();
  SetNetworkSpeedLimit(config.GetDoubleOr(setting::kNetworkMbps, 0.0));
  AllocateBuffers(static_cast<std::int32_t>(4 * ProcessorCount()));
}

BufferManager::~BufferManager() {
  stop_.Set();
  // A buffer given up on may still be written by its holder: it is left to it, never freed under it.
  for (auto& buffer : retiredOwned_) (void)buffer.release();
}

// The stop event is manual-reset and stays signalled once set, so it is cleared here to let a new
// cycle open connections.
void BufferManager::Configure(std::optional<winsim::Event> serviceStop, CSafeClient<BackupManagerClientEx> client) {
  std::lock_guard<std::mutex> hold(lock_);
  serviceStop_ = std::move(serviceStop);
  client_ = std::move(client);
  stop_.Reset();
}

void BufferManager::SetNetworkSpeedLimit(double mbps) {
  CConfigFile& config = Settings();
  limiter_.SetRate(mbps, config.GetDoubleOr("NETWORK_MAX_MBPS", 0.0));
}

// The counter sees the raw number, while the limiter gets it clamped to its 32-bit range: -5
// becomes 0 and 3,000,000,000 becomes 2,147,483,647.
std::int32_t BufferManager::CountNetworkBytes(std::int64_t bytes) {
  if (counter_) counter_(bytes);
  const std::int64_t bounded = std::min<std::int64_t>(std::max<std::int64_t>(bytes, 0), INT32_MAX);
  return limiter_.Account(static_cast<std::int32_t>(bounded));
}

std::unique_ptr<AsyncOverLapped> BufferManager::MakeBuffer(std::int32_t attempts) {
  return std::make_unique<AsyncOverLapped>(this, kBlockSize, attempts);
}

// Only grows the pool: with 16 buffers and a count of 32 it makes 16 more, and with a count of 8
// it does nothing. A request for 64 is cut to 32, but a valid NUM_CONNECTIONS of 48 replaces that
// figure.
void BufferManager::AllocateBuffers(std::int32_t requested) {
  CLogManager& log = CLogManager::GetInstance();
  CConfigFile& config = Settings();
  config.Load();
  std::int32_t count = std::min(requested, kDefaultCap);
  // Without the cap; a count of 0 or less (or no number) keeps the default count.
  const IntegerSetting connections = config.GetIntegerIn(setting::kNumConnections, 1, INT32_MAX);
  if (connections.status == IntegerSetting::Status::kValid) count = static_cast<std::int32_t>(connections.value);
  if (bufferCount() >= count) return;

  std::int32_t attempts = kDefaultAllowedRetries;
  const IntegerSetting retries = config.GetIntegerIn(setting::kAllowedRetries, INT32_MIN, INT32_MAX);
  if (retries.status == IntegerSetting::Status::kValid) {
    // An absent setting keeps the default silently; one that is present but unusable keeps it too
    // and is logged.
    attempts = static_cast<std::int32_t>(retries.value);
  } else if (retries.status != IntegerSetting::Status::kAbsent) {
    log.LogError(kLogToFile, L"Invalid setting for ALLOWED_RETRIES, got: %S \r\n",
                 voduzo::EscapeOutsideText(config.GetValue(setting::kAllowedRetries)));
  }
  // The buffers are built before lock_ is taken, so the pool stays usable meanwhile; bufferCount
  // and compressor also lock it themselves, and the mutex is not recursive.
  std::vector<std::unique_ptr<AsyncOverLapped>> made;
  for (std::int32_t i = bufferCount(); i < count; ++i) made.push_back(MakeBuffer(attempts));
  std::shared_ptr<const Compressor::ICompressor> shared = compressor();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& buffer : made) {
      buffer->compressor = shared;
      // The raw pointer must be taken before the move, which leaves the unique_ptr empty.
      free_.push_back(buffer.get());
      owned_.push_back(std::move(buffer));
    }
  }
  put_.notify_all();
  log.LogVerbose(kLogToFile, L"Connections number: %d \r\n", bufferCount());
}

// The buffer keeps the compressor and settings it came with. It counts in bufferCount from now on,
// so a later AllocateBuffers makes one fewer.
void BufferManager::AddBuffer(std::unique_ptr<AsyncOverLapped> buffer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(buffer.get());
    owned_.push_back(std::move(buffer));
  }
  put_.notify_one();
}

// Must not be called with lock_ held, as it takes the lock itself; the other const getters that
// lock follow the same rule. Retired buffers are not counted.
std::int32_t BufferManager::bufferCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<std::int32_t>(owned_.size());
}

std::int32_t BufferManager::freeCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<std::int32_t>(free_.size());
}

std::optional<ConnectionSettings> BufferManager::settings() const {
  std::lock_guard<std::mutex> hold(lock_);
  return settings_;
}

std::shared_ptr<const Compressor::ICompressor> BufferManager::compressor() const {
  std::lock_guard<std::mutex> hold(lock_);
  return compressor_;
}

std::optional<winsim::Event> BufferManager::serviceStopEvent() const {
  std::lock_guard<std::mutex> hold(lock_);
  return serviceStop_;
}

// A snapshot that includes buffers in use; ownership stays with the pool. It lets Connect walk the
// buffers without holding the lock during slow connection attempts.
std::vector<AsyncOverLapped*> BufferManager::allBuffers() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<AsyncOverLapped*> all;
  for (const auto& buffer : owned_) all.push_back(buffer.get());
  return all;
}

// The buffer returned last goes out first. The caller must hand it back with PutBuffer, or Connect
// will wait for it and CleanTransport will replace it.
AsyncOverLapped* BufferManager::GetBuffer() {
  std::unique_lock<std::mutex> hold(lock_);
  put_.wait(hold, [this] { return !free_.empty(); });
  AsyncOverLapped* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

void BufferManager::PutBuffer(AsyncOverLapped* buffer) {
  if (!buffer) return;
  // Declared outside the locked block, so a retired buffer is destroyed only after the lock is
  // released.
  std::unique_ptr<AsyncOverLapped> late;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto retired = std::find_if(retiredOwned_.begin(), retiredOwned_.end(),
                                [&](const auto& owned) { return owned.get() == buffer; });
    if (std::find(free_.begin(), free_.end(), buffer) != free_.end()) {
      // Returned twice: a second entry would hand one buffer to two users.
      CLogManager::GetInstance().LogError(kLogToFile, L"BufferManager: a buffer was returned twice.\r\n");
      return;
    }
    if (retired != retiredOwned_.end()) {
      // Its replacement already serves the pool; the late buffer is freed now that nobody holds it.
      late = std::move(*retired);
      retiredOwned_.erase(retired);
    } else {
      // Reset before it is listed, so the next holder never sees the previous block's state.
      buffer->ResetForReuse();
      free_.push_back(buffer);
    }
  }
  // A retired buffer adds nothing to free_, so there is nobody to wake for it.
  if (!late) put_.notify_one();
}

// Returns true when all buffers came home, at once or during the wait, and false when some had to
// be replaced. The transfer is marked inactive in both cases.
bool BufferManager::CleanTransport() {
  CLogManager& log = CLogManager::GetInstance();
  log.LogRaw(kLogToFile, L"Cleaning transport \r\n");
  bool result = true;
  if (freeCount() != bufferCount()) {
    int pause = 0;
    // 720 pauses of 500 ms give the holders up to six minutes.
    for (; pause < kCleanPauses && freeCount() != bufferCount(); ++pause) winsim::Sleep(kCleanPauseMs);
    if (freeCount() != bufferCount()) {
      log.LogRaw(kLogToFile, L"Not all the buffers in the pool were available \r\n");
      // A missing buffer may still be written by a worker or a pending read: it is replaced by a
      // new one, and freed only when its holder gives it back.
      std::lock_guard<std::mutex> hold(lock_);
      // Taken afresh under the lock, so a buffer that came back after the check above is kept.
      std::set<AsyncOverLapped*> isFree(free_.begin(), free_.end());
      for (auto& owned : owned_) {
        if (isFree.count(owned.get())) continue;
        // The replacement inherits the settings but not the connection, which stays with the old
        // buffer.
        std::unique_ptr<AsyncOverLapped> fresh = MakeBuffer(static_cast<std::int32_t>(owned->attemptsAllowed));
        fresh->compressor = owned->compressor;
        fresh->permId = owned->permId;
        fresh->flushSupported = owned->flushSupported;
        // The old buffer is moved out before its slot is refilled; assigning straight over it
        // would destroy it under its holder. With 16 owned and 2 missing, the pool ends with 16
        // owned, 16 free and 2 retired.
        retiredOwned_.push_back(std::move(owned));
        owned = std::move(fresh);
        free_.push_back(owned.get());
      }
      result = false;
    }
  }
  put_.notify_all();
  transferActive_.store(false);
  return result;
}

// Lets go of the connections only; the buffers stay in the pool, and Connect reopens each one's
// connection.
void BufferManager::DropBufferReferences() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& buffer : owned_) buffer->m_transport.reset();
}

bool BufferManager::Connect(const TransferSettings& transfer) {
  if (transfer.directToCloud) AllocateBuffers(static_cast<std::int32_t>(16 * ProcessorCount()));
  {
    std::unique_lock<std::mutex> hold(lock_);
    // Every buffer must be home, because the loop below changes them without the lock.
    put_.wait(hold, [this] { return free_.size() == owned_.size(); });
  }
  std::optional<ConnectionSettings> made = MakeConnectionSettings(transfer.host, transfer.port, transfer.selfSigned);
  if (made && transfer.socketTimeoutGiven) made->SetSocketTimeout(transfer.socketTimeout);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Stored even when empty, so a failed attempt does not leave the previous transfer's settings
    // behind.
    settings_ = made;
  }
  if (!made) return false;
  transferActive_.store(true);
  for (AsyncOverLapped* buffer : allBuffers()) {
    buffer->permId = transfer.permId;
    buffer->flushSupported = transfer.flushSupported;
    // The first failure ends the loop and leaves later buffers untouched. transferActive_ is
    // already set by then and stays so until CleanTransport clears it.
    if (!buffer->ReconnectTransport("")) return false;
  }
  // Comes last because the question to the appliance needs a connected buffer. Its failure does
  // not fail Connect.
  if (transfer.useCompression) SetUpCompression(transfer);
  return true;
}

void BufferManager::SetUpCompression(const TransferSettings& transfer) {
  std::vector<std::string> methods;
  AsyncOverLapped* buffer = GetBuffer();
  const std::int32_t result = buffer->getCompressionMethods(methods);
  // Returned before the result is looked at, so the early return below cannot keep it.
  PutBuffer(buffer);
  if (result != 0) {
    CLogManager::GetInstance().LogRaw(
        kLogToFile, L"Failed to get compression algorithm from server. Data compression will not be used for this backup.\r\n");
    return;
  }
  std::shared_ptr<const Compressor::ICompressor> chosen;
  if (chooser_) chosen = chooser_(transfer.compressionAlgorithm, transfer.compressionLevel, methods);
  std::lock_guard<std::mutex> hold(lock_);
  // Kept for buffers that AllocateBuffers makes later; the loop gives it to those already in the
  // pool. A null choice means blocks go uncompressed.
  compressor_ = chosen;
  for (auto& owned : owned_) owned->compressor = chosen;
}

// Tests by opening a new connection through the client's factory and dropping it on return. The
// client is copied under the lock, so DestroyInstance can clear the member meanwhile.
bool BufferManager::IsBackupManagerReachable() {
  CSafeClient<BackupManagerClientEx> client;
  {
    std::lock_guard<std::mutex> hold(lock_);
    client = client_;
  }
  if (!client) return false;
  try {
    BackupManagerClientEx::ConnectionFactory factory;
    {
      // Held only while the factory is copied, released on every way out.
      ClientLock<BackupManagerClientEx> held(client);
      factory = held->GetConnectionFactory();
    }
    if (!factory) return false;
    // Runs after the client lock is released, so a slow connection attempt does not hold up the
    // client's other users.
    std::unique_ptr<BackupManagerClientEx::CreateParams> connection = factory();
    return connection != nullptr;
  } catch (const std::exception& e) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Failed connect to BackupManager %S\r\n",
                                        voduzo::EscapeOutsideText(e.what()));
  } catch (...) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Failed connect to BackupManager %S\r\n", "unknown exception");
  }
  return false;
}
