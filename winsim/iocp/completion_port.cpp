/*
 * Keeps each port as a shared object with its own mutex, condition variable and packet queue, and
 * finds it by handle value in one process-wide table. Calls that use the queue look the port up
 * under the table's lock, let go of it, and then work under the port's lock, so a long wait on one
 * port does not hold up the others. Closing removes the port from the table first; shared
 * ownership keeps it alive for threads still inside, and its closed flag tells them.
 */
#include "winsim/iocp/completion_port.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "winsim/clock/clock.h"

namespace winsim {
namespace {

struct Port {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<WinError, CompletionPacket>> packets;
  // Set before the port enters the table and not changed afterwards, which is why it is read
  // without the port's lock.
  std::uint32_t concurrency = 0;
  std::size_t waiters = 0;
  bool closed = false;
};

struct PortTable {
  std::mutex mutex;
  std::map<PortHandle, std::shared_ptr<Port>> ports;
  // Handle values are never reused, so a stale value cannot reach a newer port.
  PortHandle next = 0x1000;
};

PortTable& Table() {
  // Allocated once and never destroyed, so threads still running while the process exits can go on
  // using it.
  static PortTable* table = new PortTable;
  return *table;
}

std::shared_ptr<Port> Find(PortHandle handle) {
  PortTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  auto it = table.ports.find(handle);
  return it == table.ports.end() ? nullptr : it->second;
}

WinError Post(PortHandle handle, WinError error, CompletionPacket packet) {
  std::shared_ptr<Port> port = Find(handle);
  if (!port) return kErrorInvalidHandle;
  {
    std::lock_guard<std::mutex> hold(port->mutex);
    // The port may be closed between the lookup and this lock. Without the check the packet would
    // enter a queue that nobody can drain, yet be reported as posted.
    if (port->closed) return kErrorInvalidHandle;
    port->packets.emplace_back(error, packet);
  }
  // One packet can satisfy one waiter, so waking a single thread is enough.
  port->changed.notify_one();
  return kErrorSuccess;
}

}  // namespace

PortHandle CreateIoCompletionPort(std::uint32_t concurrency) {
  auto port = std::make_shared<Port>();
  port->concurrency = concurrency;
  PortTable& table = Table();
  std::lock_guard<std::mutex> hold(table.mutex);
  // Advances before use, so the first handle is 0x1004 and the next 0x1008; 0 stays free to mean
  // none.
  table.next += 4;
  table.ports.emplace(table.next, std::move(port));
  return table.next;
}

std::uint32_t CompletionPortConcurrency(PortHandle handle) {
  std::shared_ptr<Port> port = Find(handle);
  return port ? port->concurrency : 0;
}

bool IsCompletionPort(PortHandle handle) { return Find(handle) != nullptr; }

std::size_t CompletionPortWaiters(PortHandle handle) {
  std::shared_ptr<Port> port = Find(handle);
  if (!port) return 0;
  std::lock_guard<std::mutex> hold(port->mutex);
  return port->waiters;
}

WinError GetQueuedCompletionStatus(PortHandle handle, CompletionPacket* packet, std::uint32_t ms) {
  *packet = CompletionPacket();
  std::shared_ptr<Port> port = Find(handle);
  if (!port) return kErrorInvalidHandle;
  TimedWait wait(port->mutex, port->changed, ms);
  std::unique_lock<std::mutex> hold(port->mutex);
  if (port->closed) return kErrorInvalidHandle;
  // Changed only under the lock, which the wait gives up while it sleeps, so CompletionPortWaiters
  // counts the threads that are really waiting.
  ++port->waiters;
  const bool woken = wait.Until(hold, [&] { return port->closed || !port->packets.empty(); });
  --port->waiters;
  if (!woken) return kErrorWaitTimeout;
  // Must come before the queue is read: closing empties it, so front() would have no packet. A
  // port found closed before the wait gives kErrorInvalidHandle instead.
  if (port->closed) return kErrorAbandonedWait0;
  auto [error, taken] = port->packets.front();
  port->packets.pop_front();
  *packet = taken;
  return error;
}

WinError PostQueuedCompletionStatus(PortHandle port, std::uint32_t bytes, std::uintptr_t key, Overlapped* overlapped) {
  // A null overlapped is allowed and makes a plain message. Otherwise the result is stored before
  // the packet is queued, so the thread that takes it finds the fields filled in.
  if (overlapped) {
    overlapped->Internal = kErrorSuccess;
    overlapped->InternalHigh = bytes;
  }
  return Post(port, kErrorSuccess, CompletionPacket{bytes, key, overlapped});
}

WinError PostFailedCompletion(PortHandle port, std::uintptr_t key, Overlapped* overlapped, WinError error) {
  if (overlapped) {
    overlapped->Internal = error;
    overlapped->InternalHigh = 0;
  }
  return Post(port, error, CompletionPacket{0, key, overlapped});
}

// Taking the entry out under the table's lock lets only one of several closers succeed and makes
// later lookups fail. The flag is then set under the port's lock, and all waiters are woken
// because each has to return.
WinError CloseCompletionPort(PortHandle handle) {
  std::shared_ptr<Port> port;
  {
    PortTable& table = Table();
    std::lock_guard<std::mutex> hold(table.mutex);
    auto it = table.ports.find(handle);
    if (it == table.ports.end()) return kErrorInvalidHandle;
    port = std::move(it->second);
    table.ports.erase(it);
  }
  {
    std::lock_guard<std::mutex> hold(port->mutex);
    port->closed = true;
    port->packets.clear();
  }
  port->changed.notify_all();
  return kErrorSuccess;
}

}  // namespace winsim
