// ThreadKeeper: the process's keeper of objects whose thread outlived their owner's bounded wait: the
// transmitters a backup could not stop in time, a completion port worker whose thread did not start
// in time. Destroying such an object would wait for its thread (whose work may still use what the
// object refers to), so the owner hands it over with whatever it relies on, and the keeper destroys
// both once the thread has ended: at the next Keep or Reap (every backup job reaps as it begins).
// The one instance is never destroyed, so a thread that never ends cannot hold up the process's
// exit. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ThreadKeeper {
 public:
  static ThreadKeeper& Instance();

  // Holds `held` (the object and what its thread uses) until `ended` answers true; `ended` is
  // called from Keep and Reap, with no lock of the keeper held.
  void Keep(std::function<bool()> ended, std::shared_ptr<void> held);
  // Destroys what is held for threads that have ended; the number still held.
  std::size_t Reap();
  std::size_t Held() const;

 private:
  ThreadKeeper() = default;
  struct Entry {
    std::function<bool()> ended;
    std::shared_ptr<void> held;
  };
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};
