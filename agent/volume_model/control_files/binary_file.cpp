/*
 * Moves fixed-width records between producer threads and one file opened through two views. A
 * producer copies its record into a slot of the active queue; BeginFlush swaps that queue and its
 * number set with the flushing pair, and CompleteFlush sorts, writes and flushes the entries
 * without holding the queue mutex, so producers can fill the other queue meanwhile. One event
 * links the two sides: reset when the active queue fills, set again by the swap or by SetFailed.
 * initialize must come first, because the mutexes, the event and the number sets do not exist
 * before it.
 */
#include "agent/volume_model/control_files/binary_file.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>

#include "common/logging/log_manager.h"
#include "common/service/agent_exception.h"

namespace {

bool AllZero(const unsigned char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

}  // namespace

template <class T, class U>
CBinaryFile<T, U>::WriteQueue::WriteQueue() : pool(new unsigned char[kQueueRecords * kWidth]) {
  // A queue has as many slots as are reserved here, so neither vector reallocates later. Filling
  // free backwards makes free.back() hand out record 0 first.
  free.reserve(kQueueRecords);
  for (std::size_t i = kQueueRecords; i-- > 0;) free.push_back(pool.get() + i * kWidth);
  pending.reserve(kQueueRecords);
}

template <class T, class U>
CBinaryFile<T, U>::CBinaryFile() = default;

template <class T, class U>
CBinaryFile<T, U>::~CBinaryFile() {
  close();
}

template <class T, class U>
void CBinaryFile<T, U>::close() {
  for (auto* mutex : {&queueMutex_, &writerMutex_, &readerMutex_}) {
    // A mutex is null when initialize never ran or threw partway, so close has to cope with such
    // an object too.
    if (!*mutex) continue;
    (*mutex)->lock();  // no thread may still be inside
    (*mutex)->unlock();
    mutex->reset();
  }
  activeNumbers_.reset();
  flushingNumbers_.reset();
  CloseViews();
  if (spaceEvent_) {
    spaceEvent_->Set();
    spaceEvent_->Reset();
    spaceEvent_.reset();
  }
  open_ = false;
  initialized_ = false;
  // Entries still queued at this point are dropped, not written; only their slots go back to free.
  for (WriteQueue* queue : {&queueA_, &queueB_}) {
    for (const Entry& entry : queue->pending) queue->free.push_back(entry.record);
    queue->pending.clear();
  }
}

template <class T, class U>
bool CBinaryFile<T, U>::initialize() {
  if (initialized_) RaiseAgentException("%s::initialize: Was already initialized.", T::kFileClass);
  std::unique_ptr<std::mutex>* mutexes[] = {&queueMutex_, &writerMutex_, &readerMutex_};
  for (std::size_t i = 0; i < std::size(mutexes); ++i) {
    // The nothrow form returns null instead of throwing, which lets the error text carry the index
    // of the mutex that failed.
    mutexes[i]->reset(new (std::nothrow) std::mutex);
    if (!*mutexes[i])
      RaiseAgentException("%s::initialize: CreateMutex failed (%zu). (0x%08lx)", T::kFileClass, i,
                          winsim::kErrorNotEnoughMemory);
  }
  try {
    // Manual-reset, because one Set must release all producers blocked on a full queue.
    spaceEvent_.emplace(winsim::Event::ResetMode::kManual, false);
    activeNumbers_ = std::make_unique<ChunkBits>();
    flushingNumbers_ = std::make_unique<ChunkBits>();
  } catch (const std::bad_alloc&) {
    RaiseAgentException("%s::initialize: CreateEvent failed. (0x%08lx)", T::kFileClass, winsim::kErrorNotEnoughMemory);
  }
  initialized_ = true;
  return true;
}

template <class T, class U>
bool CBinaryFile<T, U>::tryInitialize(std::string& errorText) {
  try {
    return initialize();
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

template <class T, class U>
bool CBinaryFile<T, U>::open(const std::wstring& path) {
  lastError_ = winsim::kErrorSuccess;
  if (!writer_.open(path, true)) {
    lastError_ = writer_.lastError();
    return false;
  }
  // Both views or none: when the reader fails, its code is saved and the writer is closed again.
  if (!reader_.open(path, false)) {
    lastError_ = reader_.lastError();
    writer_.releaseOpenCount();
    writer_.close();
    return false;
  }
  open_ = true;
  return true;
}

template <class T, class U>
bool CBinaryFile<T, U>::ReadRecord(std::int64_t number, T& record) {
  // The division keeps number * kWidth from overflowing: with kWidth 8 the largest number accepted
  // is 1152921504606846975, whose offset 9223372036854775800 still fits in 64 bits.
  if (!initialized_ || number < 0 || number > std::numeric_limits<std::int64_t>::max() / std::int64_t{kWidth})
    return false;
  unsigned char bytes[kWidth];
  {
    // Seek and read must stay under one lock, or another reader could move the position between
    // them. Decoding uses the local copy and needs no lock.
    std::lock_guard<std::mutex> lock(*readerMutex_);
    if (!reader_.seek(number * std::int64_t{kWidth})) return false;
    if (reader_.read(bytes, kWidth) != kWidth) return false;
  }
  record = T::FromBytes(bytes);
  return true;
}

template <class T, class U>
bool CBinaryFile<T, U>::WriteRecord(std::int64_t number, const T& record) {
  if (!initialized_ || number < 0 || number > std::numeric_limits<std::int64_t>::max() / std::int64_t{kWidth})
    return false;
  unsigned char bytes[kWidth];
  record.ToBytes(bytes);
  std::lock_guard<std::mutex> lock(*writerMutex_);
  if (!writer_.seek(number * std::int64_t{kWidth})) return false;
  return writer_.write(bytes, kWidth) == kWidth;
}

template <class T, class U>
bool CBinaryFile<T, U>::MatchesRecord(std::int64_t number, const T& record) {
  T stored;
  if (!ReadRecord(number, stored)) return false;
  unsigned char bytes[kWidth];
  stored.ToBytes(bytes);
  return stored == record && !AllZero(bytes, kWidth);
}

template <class T, class U>
bool CBinaryFile<T, U>::QueueRecord(std::int64_t number, const T& record, bool& full) {
  full = false;
  if (failed_.load() || !initialized_ || number < 0) return false;
  std::unique_lock<std::mutex> lock(*queueMutex_);
  // The lock is dropped before the wait, since BeginFlush needs it for the swap that ends the
  // wait. The loop tests free again because other woken producers may have filled the new queue
  // first.
  while (active_->free.empty()) {
    lock.unlock();
    spaceEvent_->Wait(winsim::kInfinite);
    lock.lock();
    if (failed_.load()) return false;
  }
  unsigned char* slot = active_->free.back();
  active_->free.pop_back();
  record.ToBytes(slot);
  active_->pending.push_back(Entry{number, slot});
  activeNumbers_->Add(static_cast<std::uint64_t>(number));
  // The producer that takes the last slot gets here, once per fill. Resetting under the mutex
  // keeps this from wiping out the Set of a later swap.
  if (active_->pending.size() == kQueueRecords) {
    spaceEvent_->Reset();
    full = true;
  }
  return true;
}

template <class T, class U>
bool CBinaryFile<T, U>::BeginFlush() {
  if (failed_.load() || flushPending_.load() || !initialized_) return false;
  {
    std::lock_guard<std::mutex> lock(*queueMutex_);
    // A failed CompleteFlush leaves its entries here. Swapping them in would hand producers a
    // queue whose records are not yet written.
    if (!flushing_->pending.empty()) return false;
    // Queue and number set swap together, so flushingNumbers_ keeps describing the entries in
    // flushing_.
    std::swap(active_, flushing_);
    std::swap(activeNumbers_, flushingNumbers_);
    // Under the mutex: set after it, the event could stay set over a queue that filled up meanwhile,
    // and blocked producers would spin instead of waiting.
    spaceEvent_->Set();
  }
  flushPending_.store(true);
  return true;
}

template <class T, class U>
bool CBinaryFile<T, U>::CompleteFlush(CChunkBitmap* subtractFrom, CChunkBitmap* addTo) {
  if (failed_.load() || !flushPending_.load()) return false;
  flushPending_.store(false);
  // The last record queued for a number wins: reversed, a stable sort puts it first of its run.
  std::vector<Entry>& entries = flushing_->pending;
  // Queued as 5:A, 2:B, 5:C, the entries become 5:C, 2:B, 5:A here and 2:B, 5:C, 5:A after the
  // sort. The loop keeps 2:B and 5:C and frees the slot of A.
  std::reverse(entries.begin(), entries.end());
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].number == entries[i].number) {
      flushing_->free.push_back(entries[i].record);
      continue;
    }
    entries[kept++] = entries[i];
  }
  entries.resize(kept);

  for (const Entry& entry : entries)
    if (!WriteRecord(entry.number, T::FromBytes(entry.record))) return false;
  {
    // What went through the view reaches the file first, then the file reaches the disk.
    std::lock_guard<std::mutex> lock(*writerMutex_);
    if (!writer_.flushView() || !writer_.flushFile()) return false;
  }
  // The bitmaps change only after both flushes succeeded, so no number is moved while its record
  // could still be lost.
  if (subtractFrom != nullptr) subtractFrom->AndNot(*flushingNumbers_);
  if (addTo != nullptr) addTo->Or(*flushingNumbers_);
  for (const Entry& entry : entries) flushing_->free.push_back(entry.record);
  entries.clear();
  // The next BeginFlush hands this set to the producers, so it has to start empty.
  flushingNumbers_ = std::make_unique<ChunkBits>();
  return true;
}

template <class T, class U>
void CBinaryFile<T, U>::CloseViews() {
  writer_.releaseOpenCount();
  writer_.close();
  reader_.releaseOpenCount();
  reader_.close();
  open_ = false;
}

template <class T, class U>
std::wstring CBinaryFile<T, U>::DescribeFiles() const {
  auto name = [](const CWinMMFIO& view) { return view.path().empty() ? std::wstring(L"-.") : view.path(); };
  return L"read: " + name(reader_) + L" write: " + name(writer_);
}

template <class T, class U>
void CBinaryFile<T, U>::SetFailed() {
  // The flag is stored before the event is set, so a producer woken by it finds failed_ true and
  // leaves.
  failed_.store(true);
  if (spaceEvent_) spaceEvent_->Set();
}

template <class T, class U>
bool OpenControlFileViews(CBinaryFile<T, U>& file, const std::wstring& label, const std::wstring& path,
                          const std::function<void(const std::wstring&)>& reportOpenFailure) {
  CLogManager& log = CLogManager::GetInstance();
  std::string error;
  if (!file.tryInitialize(error)) {
    if (!error.empty()) log.LogError(kLogToFile, L"%S \r\n", error);
    return false;
  }
  // A failed open leaves the file initialised, so a second call with the same object would stop at
  // tryInitialize.
  if (file.open(path)) return true;
  if (file.lastError() != winsim::kErrorSuccess)
    log.LogError(kLogToFile, L"General mmf hash error. (0x%08lx) \r\n", file.lastError());
  if (reportOpenFailure) reportOpenFailure(L"Failed to open " + label + L": " + file.DescribeFiles());
  return false;
}

// The member bodies are in this source file, so another pair of T and U links only with an
// instantiation added here.
template class CBinaryFile<CHash, unsigned char*>;
template class CBinaryFile<CLSN, std::int64_t>;
template bool OpenControlFileViews(CHashFile&, const std::wstring&, const std::wstring&,
                                   const std::function<void(const std::wstring&)>&);
template bool OpenControlFileViews(CLsnFile&, const std::wstring&, const std::wstring&,
                                   const std::function<void(const std::wstring&)>&);
