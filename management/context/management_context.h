// ManagementContext: what the management service's threads share. The stop event, the appliance
// settings and GUID read from rezeze.cfg, the queue of work items waiting for a handler, the results
// waiting to be reported and the registry of running threads. One process-wide instance
// (GetInstance) in the service; tests make their own. Every operation is safe from any thread: each
// container has its own mutex, no operation holds two, readers copy what they need, and a mutex not
// obtained within the wait limit makes the operation do nothing and report failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rezeze_types.h"
#include "winsim/sync/sync.h"

// Where and how the management service reaches the appliance; copied out whole.
struct ApplianceSettings {
  std::string server = "0.0.0.0";
  // 9079 whenever PORT holds a number: the management service has one port.
  std::int32_t port = 0;
  bool useSelfSigned = false;
  std::string permId;  // the perm argument of every management call
};

// An owned copy of a work item; copied whenever it changes hands.
struct WorkItem : rezeze::WORK_ITEM {
  WorkItem() = default;
  explicit WorkItem(const rezeze::WORK_ITEM& item) : rezeze::WORK_ITEM(item) {}
};

// The result of a work item: type, uuid and parameters copied from the item, everything else empty.
struct WorkItemCompleted : rezeze::WORK_ITEM_RESULT {
  WorkItemCompleted() = default;
  explicit WorkItemCompleted(const rezeze::WORK_ITEM& item);
};

class ManagementContext {
 public:
  static constexpr std::uint32_t kMutexWaitMs = 10'000;

  struct Options {
    std::uint32_t mutexWaitMs = kMutexWaitMs;  // every wait on one of the four mutexes
  };

  // Makes the mutexes and events (a failure throws the Win32 error code as SystemErrorCode does)
  // and reloads the configuration once.
  ManagementContext();
  explicit ManagementContext(Options options);
  ~ManagementContext();
  ManagementContext(const ManagementContext&) = delete;
  ManagementContext& operator=(const ManagementContext&) = delete;

  // The process's instance, made on first use; DestroyInstance lets it go with its last holder.
  static std::shared_ptr<ManagementContext> GetInstance();
  static void DestroyInstance();

  // Set by the first reload that found a complete configuration; never cleared.
  bool loaded() const { return loaded_.load(); }

  // Re-reads rezeze.cfg (and permid.cfg) under the context mutex. A file that cannot be read, or a
  // configuration that is not complete, changes nothing.
  void ReloadConfiguration();
  // Empty when the context mutex is not obtained.
  std::wstring GetGuid();
  std::string GetGuidText();
  // None when the context mutex is not obtained: the caller skips its turn rather than build a
  // connection from default settings.
  std::optional<ApplianceSettings> GetApplianceSettings();

  // A copy of the stop event (a duplicated handle), or none when the context mutex is not obtained.
  std::optional<winsim::Event> GetStopEvent();
  // Sets the stop event under the context mutex; false when the mutex is not obtained.
  bool SignalStop();

  // Queues a copy unless an item with its job_uuid is known (queued, or handed out and not yet
  // confirmed completed); false when dropped or the mutex is not obtained.
  bool QueueWorkItem(const rezeze::WORK_ITEM& item);
  // A copy of the oldest queued item, which stays known; null when none or the mutex is not obtained.
  std::unique_ptr<WorkItem> PopWorkItem();
  // Forgets the result's job_uuid, so the appliance may hand it out again; true when it was known.
  bool ForgetWorkItem(const rezeze::WORK_ITEM_RESULT& result);
  // A copy of the queue event (set while the queue is not empty); none when the mutex is not obtained.
  std::optional<winsim::Event> GetQueueEvent();

  // Appends a result for the poller; false (and the result dropped) when the mutex is not obtained.
  bool PostCompleted(std::unique_ptr<WorkItemCompleted> result);
  // A copy of the completed event (set while results wait); none when the mutex is not obtained.
  std::optional<winsim::Event> GetCompletedEvent();
  // A copy of the oldest waiting result, which stays in the list; null when none or no mutex.
  std::unique_ptr<WorkItemCompleted> PeekCompleted();
  // Removes the oldest waiting result; false when there was none or no mutex.
  bool RemoveCompleted();

  // The thread registry: a thread handle and its duplicate, while the thread runs.
  bool RegisterThread(const winsim::ThreadHandle& handle);
  bool UnregisterThread(const winsim::ThreadHandle& handle);
  // None when the registry's mutex is not obtained.
  std::optional<std::size_t> ThreadCount();

  // Test seam: the mutex of one part, for a test to hold past the wait limit.
  enum class Part { kContext, kQueue, kCompleted, kThreads };
  const winsim::NamedMutex& MutexForTesting(Part part) const;

 private:
  // Holds `mutex` for the rest of the scope when it is obtained within the wait limit.
  class Hold;

  const Options options_;
  std::atomic<bool> loaded_{false};

  winsim::NamedMutex contextMutex_;
  winsim::Event stopEvent_;
  std::wstring guid_;
  ApplianceSettings settings_;

  winsim::NamedMutex queueMutex_;
  winsim::Event queueEvent_;
  std::map<std::string, WorkItem> knownItems_;  // by job_uuid
  std::deque<std::string> queue_;               // job_uuids of knownItems_ entries, oldest first

  winsim::NamedMutex completedMutex_;
  winsim::Event completedEvent_;
  std::deque<std::unique_ptr<WorkItemCompleted>> completed_;

  winsim::NamedMutex threadMutex_;
  std::map<winsim::ThreadHandle, winsim::ThreadHandle> threads_;
};
