// LocalCacheVerifier: the local cache verification object the service worker makes once and hands
// to every cycle. Here in its idle form: no state, no verification thread, no cache. Owned by the
// worker; used from the worker's thread only.
#pragma once

#include <atomic>
#include <thread>

class LocalCacheVerifier {
 public:
  LocalCacheVerifier() = default;
  // Stops and joins a running verification thread; never fails, never logs.
  ~LocalCacheVerifier();
  LocalCacheVerifier(const LocalCacheVerifier&) = delete;
  LocalCacheVerifier& operator=(const LocalCacheVerifier&) = delete;

  bool running() const { return thread_.joinable(); }

 protected:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
