// CSafeClient<T>: a shared handle of one appliance client whose every use is serialised by one
// process-wide re-entrant lock. Copies share the client; the client dies with its last handle. The
// lock lives for the whole process and is never closed, so no handle's end can leave another
// client's calls unguarded; as it cannot fail to be made, constructing a handle never throws.
// Handles may be copied and used from any thread.
//
// Every appliance call is made through a ClientLock held for exactly that one call:
//   { ClientLock<BackupManagerClientEx> client(handle); text = client->getParamsJSON(); }
// The lock is released when the call returns or raises, before the error reaches its handler.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

// The one lock every CSafeClient of the process uses. Re-entrant for the thread that holds it.
std::recursive_mutex& ProcessClientLock();

template <class T>
class CSafeClient {
 public:
  CSafeClient() { ProcessClientLock(); }
  // Takes ownership; a null client gives an empty handle.
  explicit CSafeClient(std::unique_ptr<T> client) : owner_(std::move(client)), client_(owner_.get()) {
    ProcessClientLock();
  }

  // Waits without time-out for the lock, then gives the client (null for an empty handle). Every
  // Acquire is paired with a Release, also when the call in between throws (ClientLock does both).
  T* Acquire() const {
    ProcessClientLock().lock();
    return client_;
  }
  // Like Acquire, but gives up after `wait`: false when the lock was not taken. Polls a plain
  // try-lock: a timed mutex waits through pthread_mutex_clocklock, which the thread checker cannot
  // see, so every timed take would be reported as an unlock of an unlocked mutex.
  bool TryAcquireFor(std::chrono::milliseconds wait, T*& client) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!ProcessClientLock().try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    client = client_;
    return true;
  }
  // Gives back one Acquire of the calling thread.
  void Release() const { ProcessClientLock().unlock(); }

  T* get() const { return client_; }
  explicit operator bool() const { return client_ != nullptr; }
  long use_count() const { return owner_.use_count(); }

 private:
  std::shared_ptr<T> owner_;
  T* client_ = nullptr;
};

// The guard of one appliance call: holds the process-wide client lock for its scope and gives the
// handle's client (null for an empty handle). The handle must outlive the guard.
template <class T>
class ClientLock {
 public:
  // Waits without time-out.
  explicit ClientLock(const CSafeClient<T>& handle) : handle_(handle), client_(handle.Acquire()), held_(true) {}
  // Waits at most `wait`; held() tells whether the lock was taken.
  ClientLock(const CSafeClient<T>& handle, std::chrono::milliseconds wait)
      : handle_(handle), held_(handle.TryAcquireFor(wait, client_)) {}
  ~ClientLock() {
    if (held_) handle_.Release();
  }
  ClientLock(const ClientLock&) = delete;
  ClientLock& operator=(const ClientLock&) = delete;

  bool held() const { return held_; }
  T* operator->() const { return client_; }
  T* get() const { return client_; }

 private:
  const CSafeClient<T>& handle_;
  T* client_ = nullptr;
  bool held_;
};
