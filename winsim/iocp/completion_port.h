// I/O completion ports: a FIFO of completion packets per port, drained by any number of threads
// with GetQueuedCompletionStatus, and overlapped reads of an opened file or device that complete on
// the port the reader was associated with. Ports and readers are named by handle values, so a closed
// or unknown handle is told apart (kErrorInvalidHandle) as Windows does. Waits run on the process
// clock (winsim/clock). Every function is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "winsim/errors/win_error.h"

namespace winsim {

// The record of one overlapped request: the position in Offset/OffsetHigh; Internal holds the
// completion's error and InternalHigh its byte count once it completed.
struct Overlapped {
  std::uint64_t Internal = 0;
  std::uint64_t InternalHigh = 0;
  std::uint32_t Offset = 0;
  std::uint32_t OffsetHigh = 0;
  void* hEvent = nullptr;

  std::uint64_t position() const { return static_cast<std::uint64_t>(OffsetHigh) << 32 | Offset; }
  void SetPosition(std::uint64_t at) {
    Offset = static_cast<std::uint32_t>(at);
    OffsetHigh = static_cast<std::uint32_t>(at >> 32);
  }
};

// A port's handle value; 0 is none.
using PortHandle = std::uintptr_t;

// CreateIoCompletionPort(INVALID_HANDLE_VALUE, null, 0, concurrency): a new port. The concurrency
// is recorded only; every waiting thread may take a packet.
PortHandle CreateIoCompletionPort(std::uint32_t concurrency);
std::uint32_t CompletionPortConcurrency(PortHandle port);
bool IsCompletionPort(PortHandle port);
// Threads now waiting in GetQueuedCompletionStatus on the port (for tests).
std::size_t CompletionPortWaiters(PortHandle port);

struct CompletionPacket {
  std::uint32_t bytes = 0;
  std::uintptr_t key = 0;
  Overlapped* overlapped = nullptr;
};

// The oldest packet, waiting up to `ms` of clock time for one (kInfinite: without end).
//  - kErrorSuccess: a successful completion;
//  - the packet's error, with `packet->overlapped` set: a failed request's completion;
//  - kErrorWaitTimeout, no overlapped: nothing came in time;
//  - kErrorAbandonedWait0, no overlapped: the port was closed while the caller waited;
//  - kErrorInvalidHandle, no overlapped: a closed or unknown port.
WinError GetQueuedCompletionStatus(PortHandle port, CompletionPacket* packet, std::uint32_t ms);

// Queues a successful packet; kErrorInvalidHandle for a closed or unknown port.
WinError PostQueuedCompletionStatus(PortHandle port, std::uint32_t bytes, std::uintptr_t key, Overlapped* overlapped);
// Queues the completion of a failed request: its overlapped gets `error` in Internal.
WinError PostFailedCompletion(PortHandle port, std::uintptr_t key, Overlapped* overlapped, WinError error);

// CloseHandle on a port: wakes every waiter with kErrorAbandonedWait0 and drops queued packets;
// later calls get kErrorInvalidHandle. kErrorInvalidHandle when it was not open.
WinError CloseCompletionPort(PortHandle port);

}  // namespace winsim
