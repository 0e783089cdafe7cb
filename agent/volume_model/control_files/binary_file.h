// CBinaryFile<T, U>: one digest or LSN control file shared by the threads of a volume pass. Records
// are read through a read-only view; new records go into a bounded double-buffered write queue; a
// flush writes the queued records through a read-write view in ascending order (the one queued last
// for a number wins), makes them durable, and moves their numbers between two bitmaps of the caller.
// T is CHash or CLSN (control_records.h); U is the element type callers hand in: the digest's bytes
// (unsigned char *) or the LSN (__int64).
//
// Threads: QueueRecord, ReadRecord, MatchesRecord and SetFailed from any thread; BeginFlush and
// CompleteFlush from one flusher at a time; initialize, open, CloseViews and destruction while no
// other thread uses the object. The queue, writer and reader mutexes are never held together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/volume_model/control_files/control_records.h"
#include "agent/volume_model/control_files/win_mmfio.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "winsim/sync/sync.h"

template <class T, class U>
class CBinaryFile {
 public:
  static constexpr std::size_t kWidth = T::kWidth;
  // Records a queue holds; the queue reports itself full when it holds this many.
  static constexpr std::size_t kQueueRecords = 32768;

  CBinaryFile();
  // CBinaryFile::close: waits for each mutex, closes the views, frees the queues.
  ~CBinaryFile();
  CBinaryFile(const CBinaryFile&) = delete;
  CBinaryFile& operator=(const CBinaryFile&) = delete;

  // Creates the mutexes, the space event and the number sets: true, or throws AgentException
  // ("<class>::initialize: Was already initialized." on a second call).
  bool initialize();
  // initialize with an exception turned into its text.
  bool tryInitialize(std::string& errorText);
  // Opens the writer view read-write and the reader view read-only on `path`; both must open.
  bool open(const std::wstring& path);

  // Record `number` (at byte number x width); false when it lies outside the file.
  bool ReadRecord(std::int64_t number, T& record);
  bool WriteRecord(std::int64_t number, const T& record);
  bool WriteRecord(std::int64_t number, U record) { return WriteRecord(number, T::From(record)); }
  // True only when the stored record equals `record` and is not all zero; a failed read is no match.
  bool MatchesRecord(std::int64_t number, const T& record);
  bool MatchesRecord(std::int64_t number, U record) { return MatchesRecord(number, T::From(record)); }
  // Queues the record for the next flush; blocks while the active queue is full. `full` tells that
  // this record filled it: the caller flushes at once. False when the file is marked failed (also
  // when that happens while blocked) or `number` is negative.
  bool QueueRecord(std::int64_t number, const T& record, bool& full);
  bool QueueRecord(std::int64_t number, U record, bool& full) { return QueueRecord(number, T::From(record), full); }

  // Swaps the active queue with the empty flushing one and wakes blocked producers. False when the
  // file is marked failed, a flush is pending, or the flushing queue still holds records.
  bool BeginFlush();
  // Writes the flushing queue, makes the file durable, then removes its numbers from `subtractFrom`
  // and adds them to `addTo` (each optional). False when no flush is pending or the file is marked
  // failed; a failed write or flush keeps the records in the flushing queue.
  bool CompleteFlush(CChunkBitmap* subtractFrom, CChunkBitmap* addTo);

  void CloseViews();
  // "read: <reader path or -.> write: <writer path or -.>", for the open failure report.
  std::wstring DescribeFiles() const;

  // The owner's mark after a failed queue operation: no more queueing, blocked producers give up.
  void SetFailed();
  bool failed() const { return failed_.load(); }
  bool isOpen() const { return open_; }
  bool flushPending() const { return flushPending_.load(); }
  // The Win32 code of the view whose open failed last (0 when none did or it set none).
  winsim::WinError lastError() const { return lastError_; }

 private:
  struct Entry {
    std::int64_t number;
    unsigned char* record;
  };
  struct WriteQueue {
    WriteQueue();
    std::unique_ptr<unsigned char[]> pool;  // kQueueRecords records of kWidth bytes
    std::vector<unsigned char*> free;
    std::vector<Entry> pending;
  };

  void close();

  CWinMMFIO writer_;
  CWinMMFIO reader_;
  WriteQueue queueA_;
  WriteQueue queueB_;
  std::unique_ptr<std::mutex> queueMutex_;
  std::unique_ptr<std::mutex> writerMutex_;
  std::unique_ptr<std::mutex> readerMutex_;
  std::optional<winsim::Event> spaceEvent_;  // manual-reset; set while the active queue has room
  WriteQueue* active_ = &queueA_;
  WriteQueue* flushing_ = &queueB_;
  std::unique_ptr<ChunkBits> activeNumbers_;
  std::unique_ptr<ChunkBits> flushingNumbers_;
  bool initialized_ = false;
  bool open_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> flushPending_{false};
  winsim::WinError lastError_ = winsim::kErrorSuccess;
};

using CHashFile = CBinaryFile<CHash, unsigned char*>;
using CLsnFile = CBinaryFile<CLSN, std::int64_t>;
extern template class CBinaryFile<CHash, unsigned char*>;
extern template class CBinaryFile<CLSN, std::int64_t>;

// The labels of the views a volume pass opens, as its open failure reports name them.
inline constexpr const wchar_t* kViewScratchHashWrite = L"m_mmfWrite scratchhash bin";
inline constexpr const wchar_t* kViewHashRead = L"m_mmfRead hash bin";
inline constexpr const wchar_t* kViewSingleHashWrite = L"single m_mmfWrite bin";
inline constexpr const wchar_t* kViewDownloadHash = L"download hash bin";
inline constexpr const wchar_t* kViewScratchLsnWrite = L"m_mmfLsnWrite scratchlsn bin";
inline constexpr const wchar_t* kViewLsnRead = L"m_mmfLsnRead LSN bin";

// Initialises `file` and opens it on `path`. A failed initialisation logs its text as an ERROR; a
// failed open logs "General mmf hash error." with the Win32 code when there is one, and hands
// "Failed to open <label>: <DescribeFiles>" to `reportOpenFailure` (the transmitter's report).
template <class T, class U>
bool OpenControlFileViews(CBinaryFile<T, U>& file, const std::wstring& label, const std::wstring& path,
                          const std::function<void(const std::wstring&)>& reportOpenFailure = {});
