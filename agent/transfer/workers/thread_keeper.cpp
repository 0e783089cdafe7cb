#include "agent/transfer/workers/thread_keeper.h"

ThreadKeeper& ThreadKeeper::Instance() {
  // Never destroyed: what it still holds at the process's end stays, whose threads may still run.
  static ThreadKeeper* const keeper = new ThreadKeeper;
  return *keeper;
}

void ThreadKeeper::Keep(std::function<bool()> ended, std::shared_ptr<void> held) {
  Reap();
  std::lock_guard<std::mutex> hold(lock_);
  entries_.push_back({std::move(ended), std::move(held)});
}

std::size_t ThreadKeeper::Reap() {
  std::vector<Entry> looked;
  {
    std::lock_guard<std::mutex> hold(lock_);
    looked.swap(entries_);
  }
  std::vector<Entry> running;
  for (Entry& entry : looked) {
    if (!entry.ended()) running.push_back(std::move(entry));
  }
  // The ended ones go here, outside the lock: their destructors may log and join.
  looked.clear();
  std::lock_guard<std::mutex> hold(lock_);
  entries_.insert(entries_.end(), std::make_move_iterator(running.begin()), std::make_move_iterator(running.end()));
  return entries_.size();
}

std::size_t ThreadKeeper::Held() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}
