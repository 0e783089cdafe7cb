/*
 * Keeps the state that the service's threads exchange in four parts, each with its own mutex.
 * Every access goes through Hold, a scoped lock with a time limit, and a method that does not get
 * its mutex returns an empty or false value. A work item enters through QueueWorkItem, leaves as a
 * copy through PopWorkItem, comes back as a result through PostCompleted, and is read with
 * PeekCompleted before RemoveCompleted drops it. Its job_uuid blocks a second queueing until
 * ForgetWorkItem is called. The events change under the same mutex as their containers, so the two
 * agree whenever the mutex is free.
 */
#include "management/context/management_context.h"

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/singleton/named_singleton.h"
#include "protocol/connection/connection_settings.h"
#include "protocol/connection/registrator.h"

namespace {

winsim::NamedMutex MakeMutex() {
  winsim::NamedMutexOpen open = winsim::CreateNamedMutex(L"");
  if (!open.mutex) throw static_cast<std::uint32_t>(open.error);
  return *open.mutex;
}

// Manual reset: once set, the event stays set for all waiters until Reset is called, so one signal
// can wake several threads.
winsim::Event MakeEvent() { return winsim::Event(winsim::Event::ResetMode::kManual, false); }

}  // namespace

WorkItemCompleted::WorkItemCompleted(const rezeze::WORK_ITEM& item) {
  job_type = item.job_type;
  job_uuid = item.job_uuid;
  params = item.params;
}

// Construction can fail to lock without throwing, so test each Hold before touching the data it
// guards.
class ManagementContext::Hold {
 public:
  Hold(const winsim::NamedMutex& mutex, std::uint32_t ms)
      : mutex_(mutex), held_(mutex.Lock(ms) == winsim::kWaitObject0) {}
  ~Hold() {
    // After a timeout another thread may own the mutex, so only a successful lock is undone.
    if (held_) mutex_.Unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  const winsim::NamedMutex& mutex_;
  const bool held_;
};

ManagementContext::ManagementContext() : ManagementContext(Options{}) {}

ManagementContext::ManagementContext(Options options)
    : options_(options),
      contextMutex_(MakeMutex()),
      stopEvent_(MakeEvent()),
      queueMutex_(MakeMutex()),
      queueEvent_(MakeEvent()),
      completedMutex_(MakeMutex()),
      completedEvent_(MakeEvent()),
      threadMutex_(MakeMutex()) {
  ReloadConfiguration();
}

ManagementContext::~ManagementContext() = default;

std::shared_ptr<ManagementContext> ManagementContext::GetInstance() {
  return NamedMutexSingleton<ManagementContext>::GetInstance(
      L"ManagementContext::GetInstance", [](winsim::WinError error) { throw static_cast<std::uint32_t>(error); });
}

void ManagementContext::DestroyInstance() { NamedMutexSingleton<ManagementContext>::DeleteInstance(); }

void ManagementContext::ReloadConfiguration() {
  // Held across the whole read, so two reloads cannot interleave and readers see either the old
  // settings or the new ones, not a mixture.
  Hold hold(contextMutex_, options_.mutexWaitMs);
  if (!hold) return;
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  if (config.Load()) {
    Registrator registrator(config);
    // Only a file is read here: a complete configuration names SERVER, so resolving it asks no one.
    if (registrator.IsConfigured()) {
      settings_.server = registrator.ResolveServer().value_or("");
      // With PORT=1234 the port becomes kEndpointManagerPort; with PORT=abc the earlier value
      // stays.
      if (registrator.GetPort()) settings_.port = kEndpointManagerPort;
      settings_.useSelfSigned = registrator.UseSelfSignedCertificates();
      settings_.permId = registrator.GetPermId().value_or("");
      const std::string guid = config.GetValue(setting::kGuid);
      guid_.assign(guid.begin(), guid.end());  // each byte widened
      // Set last, under the mutex: a thread that sees true and then asks for the settings gets
      // loaded ones.
      loaded_ = true;
    }
  }
  // The instance stays: each load opens the file afresh by its path, and a handler thread may be
  // using the instance right now, so releasing it here would free it under that thread.
}

std::wstring ManagementContext::GetGuid() {
  Hold hold(contextMutex_, options_.mutexWaitMs);
  return hold ? guid_ : std::wstring();
}

std::string ManagementContext::GetGuidText() {
  const std::wstring guid = GetGuid();
  std::string text;
  // Undoes the widening of the reload: a byte 0xE9 in the file comes back as 0xE9.
  for (wchar_t c : guid) text += static_cast<char>(c);  // each character narrowed
  return text;
}

std::optional<ApplianceSettings> ManagementContext::GetApplianceSettings() {
  Hold hold(contextMutex_, options_.mutexWaitMs);
  if (!hold) return std::nullopt;
  return settings_;
}

std::optional<winsim::Event> ManagementContext::GetStopEvent() {
  Hold hold(contextMutex_, options_.mutexWaitMs);
  if (!hold) return std::nullopt;
  return stopEvent_;
}

bool ManagementContext::SignalStop() {
  Hold hold(contextMutex_, options_.mutexWaitMs);
  if (!hold) return false;
  stopEvent_.Set();
  return true;
}

bool ManagementContext::QueueWorkItem(const rezeze::WORK_ITEM& item) {
  Hold hold(queueMutex_, options_.mutexWaitMs);
  // The lock is tested first, so the map is not read without it.
  if (!hold || knownItems_.count(item.job_uuid) != 0) return false;
  knownItems_.emplace(item.job_uuid, WorkItem(item));
  queue_.push_back(item.job_uuid);
  queueEvent_.Set();
  return true;
}

std::unique_ptr<WorkItem> ManagementContext::PopWorkItem() {
  Hold hold(queueMutex_, options_.mutexWaitMs);
  if (!hold) return nullptr;
  std::unique_ptr<WorkItem> item;
  // Skips ids forgotten while still queued: with a and b queued and a forgotten, the first pass
  // discards a and the second returns b.
  while (!item && !queue_.empty()) {
    auto known = knownItems_.find(queue_.front());
    if (known != knownItems_.end()) item = std::make_unique<WorkItem>(known->second);
    queue_.pop_front();
  }
  // Done under the mutex, so it cannot wipe out the signal of an item queued at the same moment.
  if (queue_.empty()) queueEvent_.Reset();
  return item;
}

bool ManagementContext::ForgetWorkItem(const rezeze::WORK_ITEM_RESULT& result) {
  Hold hold(queueMutex_, options_.mutexWaitMs);
  return hold && knownItems_.erase(result.job_uuid) > 0;
}

std::optional<winsim::Event> ManagementContext::GetQueueEvent() {
  Hold hold(queueMutex_, options_.mutexWaitMs);
  if (!hold) return std::nullopt;
  return queueEvent_;
}

bool ManagementContext::PostCompleted(std::unique_ptr<WorkItemCompleted> result) {
  Hold hold(completedMutex_, options_.mutexWaitMs);
  // Null is refused here because PeekCompleted dereferences the front entry unchecked.
  if (!hold || !result) return false;
  completed_.push_back(std::move(result));
  completedEvent_.Set();
  return true;
}

std::optional<winsim::Event> ManagementContext::GetCompletedEvent() {
  Hold hold(completedMutex_, options_.mutexWaitMs);
  if (!hold) return std::nullopt;
  return completedEvent_;
}

std::unique_ptr<WorkItemCompleted> ManagementContext::PeekCompleted() {
  Hold hold(completedMutex_, options_.mutexWaitMs);
  if (!hold || completed_.empty()) return nullptr;
  return std::make_unique<WorkItemCompleted>(*completed_.front());
}

bool ManagementContext::RemoveCompleted() {
  Hold hold(completedMutex_, options_.mutexWaitMs);
  if (!hold || completed_.empty()) return false;
  // Drops whatever is in front now. New results go to the back, so this is the one last peeked as
  // long as a single thread does the removing.
  completed_.pop_front();
  if (completed_.empty()) completedEvent_.Reset();
  return true;
}

bool ManagementContext::RegisterThread(const winsim::ThreadHandle& handle) {
  Hold hold(threadMutex_, options_.mutexWaitMs);
  if (!hold || !handle) return false;
  // Registering the same thread again overwrites its entry, so the count does not grow.
  threads_[handle] = handle;
  return true;
}

bool ManagementContext::UnregisterThread(const winsim::ThreadHandle& handle) {
  Hold hold(threadMutex_, options_.mutexWaitMs);
  return hold && threads_.erase(handle) > 0;
}

std::optional<std::size_t> ManagementContext::ThreadCount() {
  Hold hold(threadMutex_, options_.mutexWaitMs);
  if (!hold) return std::nullopt;
  return threads_.size();
}

const winsim::NamedMutex& ManagementContext::MutexForTesting(Part part) const {
  switch (part) {
    case Part::kContext: return contextMutex_;
    case Part::kQueue: return queueMutex_;
    case Part::kCompleted: return completedMutex_;
    case Part::kThreads: break;
  }
  return threadMutex_;
}
