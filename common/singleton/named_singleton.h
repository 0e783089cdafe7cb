// Process-wide singletons made on first use under a named mutex. NamedMutexSingleton<T> is the one
// slot of T with its creation; CDeletableSingleton<T> is its form for the classes whose GetInstance
// raises AgentException (the volume selection, the cluster loader); BufferManager reports its own
// way through the same slot. The slot hands out shared ownership, so a holder's copy outlives
// DeleteInstance and nothing is used after it is freed. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/service/agent_exception.h"
#include "winsim/sync/sync.h"

template <class T>
class NamedMutexSingleton {
 public:
  // The instance, made by T() when the slot is empty. The slot is looked at and filled while the
  // named mutex `mutexName` is held; a caller that finds it taken waits for it without time-out. The
  // name lives only for the call. When the mutex cannot be created, `onMutexFailure(error)` runs and
  // must throw (should it return, the result is empty); the slot stays as it was. An exception of
  // T() reaches the caller and leaves the slot empty.
  template <class OnMutexFailure>
  static std::shared_ptr<T> GetInstance(const std::wstring& mutexName, OnMutexFailure&& onMutexFailure) {
    winsim::NamedMutexOpen open = winsim::CreateNamedMutex(mutexName);
    if (!open.mutex) {
      onMutexFailure(open.error);
      return nullptr;
    }
    const winsim::NamedMutex& mutex = *open.mutex;
    mutex.Lock(winsim::kInfinite);
    struct Unlock {
      const winsim::NamedMutex& mutex;
      ~Unlock() { mutex.Unlock(); }
    } unlock{mutex};
    if (std::shared_ptr<T> instance = Peek()) return instance;
    auto instance = std::make_shared<T>();
    std::lock_guard<std::mutex> lock(TheSlot().lock);
    TheSlot().instance = instance;
    return instance;
  }

  // Empties the slot; the instance goes with its last holder. Takes no named mutex.
  static void DeleteInstance() {
    std::shared_ptr<T> last;
    std::lock_guard<std::mutex> lock(TheSlot().lock);
    last.swap(TheSlot().instance);
  }

  // The instance in the slot, or none; makes nothing.
  static std::shared_ptr<T> Peek() {
    std::lock_guard<std::mutex> lock(TheSlot().lock);
    return TheSlot().instance;
  }

 private:
  struct Slot {
    std::mutex lock;  // guards `instance` for single reads and writes; creation runs under the named mutex
    std::shared_ptr<T> instance;
  };
  // Never destroyed, so no exit-time destruction order reaches it.
  static Slot& TheSlot() {
    static Slot* slot = new Slot;
    return *slot;
  }
};

// CDeletableSingleton<T>: T's process-wide instance under the named mutex T::kInstanceMutexName
// (such as "CDeletableSingleton<class CBackupVolumes>::GetInstance"). A mutex that cannot be created
// raises AgentException "Failed to create named mutex (0x%08lx) \r\n" with the error; nothing is logged.
template <class T>
class CDeletableSingleton {
 public:
  static std::shared_ptr<T> GetInstance() {
    return NamedMutexSingleton<T>::GetInstance(T::kInstanceMutexName, [](winsim::WinError error) {
      RaiseAgentException("Failed to create named mutex (0x%08lx) \r\n", error);
    });
  }
  static void DeleteInstance() { NamedMutexSingleton<T>::DeleteInstance(); }
};
