/*
 * Each pass of the loop takes one packet off the port and settles its buffer. A good read is sent
 * to the appliance, or passed unsent to the handler the buffer names, and a failed read goes to
 * the buffer's transmitter to be read again. What a pass cannot handle becomes a failed state and
 * a stop request on that transmitter, so the worker itself goes on to the next packet. A buffer
 * goes back to its pool before its counted read is released.
 */
#include "agent/transfer/workers/iocp_worker.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "protocol/buffers/buffer_manager.h"
#include "winsim/messages/system_error.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// A buffer that names an owner goes back there, any other to the shared pool.
void GiveBack(BufferManager& instance, AsyncOverLapped* buffer) {
  (buffer->owner() ? *buffer->owner() : instance).PutBuffer(buffer);
}

// Being a destructor, the release also happens when a pass leaves by continue or through a catch
// block. A null owner means the read was not counted.
struct ReadRelease {
  IBufferOwner* owner;
  ~ReadRelease() {
    if (owner) owner->ReadHandled();
  }
};

void FailOwner(IBufferOwner* owner, const std::string& text) {
  if (!owner) return;
  owner->SetState(IBufferOwner::kStateFailed);
  owner->AppendError(text);
  owner->RequestStop();
}

}  // namespace

IOCPWorker::~IOCPWorker() {
  // The thread runs this object's run: it ends before the object goes.
  RequestStop();
  // The base destructor waits too, but by then this class's fields and its run are already gone.
  // The handle is empty if the worker was never started.
  if (thread()) thread().Wait(winsim::kInfinite);
}

// Logs the failure and settles the transmitter's state. The buffer stays with the caller, which
// gives it back.
void IOCPWorker::OnFailedRead(AsyncOverLapped* buffer, std::uint32_t bytes, std::uintptr_t key,
                              winsim::WinError error) {
  Log().LogError(kLogToFile,
                 L"The function dequeued a completion packet for a failed I/O operation from the completion port \r\n"
                 L"                      Debug information: numberOfBytes: %ld, completionKey: %lu \r\n"
                 L"                                         pOverlapped: hEvent: %p, Internal: %lu, InternalHigh: %lu, \r\n"
                 L"                                                      Offset: %lu, OffsetHigh: %lu, Pointer: %p \r\n",
                 static_cast<std::int32_t>(bytes), static_cast<std::uint32_t>(key), buffer->hEvent,
                 static_cast<std::uint32_t>(buffer->Internal), static_cast<std::uint32_t>(buffer->InternalHigh),
                 buffer->Offset, buffer->OffsetHigh, static_cast<const void*>(buffer));
  Log().LogError(kLogToFile,
                 L"                      Debug information: AsyncOverLapped: m_length %ld, m_offset %lld, \r\n"
                 L"                                                          m_blockNumber %lld, m_startOffset %lld \r\n"
                 L"                                                          volume %S \r\n",
                 static_cast<std::int32_t>(buffer->m_length), buffer->m_offset, buffer->m_blockNumber,
                 buffer->m_startOffset, voduzo::EscapeOutsideText(buffer->dataRequest.volumeId));
  // Without a transmitter the failure is only logged.
  IBufferOwner* owner = buffer->transmitter;
  if (!owner) return;
  bool handled = false;
  if (buffer->m_blockNumber >= 0) {
    // 0 means the block was reread and sent, so the state stays as it is; 2 ends the transmitter
    // as interrupted; any other result, such as 1, falls through to the failed state below. A
    // negative block number skips the reread and fails at once.
    const std::int32_t reread = owner->RereadAndSendBlock(buffer, ignoreReadErrors_);
    if (reread == 0) {
      handled = true;
    } else if (reread == 2) {
      owner->SetState(IBufferOwner::kStateInterrupted);
      owner->AppendError("Cannot retry and send block again.\r\n");
      owner->RequestStop();
      handled = true;
    }
  }
  if (handled) return;
  owner->SetState(IBufferOwner::kStateFailed);
  // Decimal here, hexadecimal in the log: a CRC error is 23 in this text and 0x00000017 there.
  const std::string code = std::to_string(error);
  // The code followed by its comma, so that code 2 is not taken for an entry of code 23.
  owner->AppendErrorUnlessContains(
      "Error code " + code + ",",
      "Get queued completion failed:\r\nFailed reading data block " + std::to_string(buffer->m_blockNumber) +
          " from volume " + buffer->dataRequest.volumeId + "\r\nError code " + code + ", Error message " +
          WideToUtf8(winsim::SystemMessageText(error)) + "\r\n");
  owner->RequestStop();
}

std::uint32_t IOCPWorker::run() {
  // A worker stopped before its thread ran ends here, without making a buffer manager of its own.
  if (IsStopRequested()) return 0;
  // Holding the pointer keeps the pool alive for as long as this thread runs.
  std::shared_ptr<BufferManager> instance = BufferManager::GetInstance();
  do {
    winsim::CompletionPacket packet;
    const winsim::WinError error = winsim::GetQueuedCompletionStatus(port_, &packet, kWaitMs);
    auto* buffer = static_cast<AsyncOverLapped*>(packet.overlapped);
    // Copied now because the buffer may be in use again elsewhere once it is given back, and the
    // catch blocks still need its transmitter.
    IBufferOwner* owner = buffer ? buffer->transmitter : nullptr;
    AsyncOverLapped* held = buffer;  // until it is given back or handed to its own handler
    // A counted read is released once this pass has handled it, after the buffer went back: the
    // transmitter may end as soon as its count is 0.
    ReadRelease release{buffer != nullptr && std::exchange(buffer->readCounted, false) ? owner : nullptr};
    try {
      if (error == winsim::kErrorSuccess) {
        if (!buffer) continue;
        IBufferOwner* own = buffer->ownHandler;
        // Cleared before the call, since the handler may return the buffer to the pool and its
        // next read must not reach this handler.
        buffer->ownHandler = nullptr;
        // The bytes that really arrived replace the length: a packet of 4096 bytes leaves 4096
        // here.
        buffer->m_length = packet.bytes;
        if (auto* key = reinterpret_cast<IBufferOwner*>(packet.key)) key->OnCompletion(buffer);
        if (own) {
          held = nullptr;
          own->OnBufferCompleted(buffer);
        } else {
          buffer->sendData();
          // Cleared before the return, so an exception from it cannot make a catch block give the
          // same buffer back twice.
          held = nullptr;
          GiveBack(*instance, buffer);
        }
        continue;
      }
      // In a do-while loop, continue still tests the condition, so an idle worker sees a stop
      // request within one wait of 1000 ms.
      if (error == winsim::kErrorWaitTimeout) continue;
      // The port is gone: closed while waiting (735), or before this call (6).
      if (!buffer && (error == winsim::kErrorAbandonedWait0 || error == winsim::kErrorInvalidHandle)) break;
      Log().LogError(kLogToFile, L"GetQueuedCompletionStatus failed (0x%08lx) \r\n", error);
      if (!buffer) {
        Log().LogError(kLogToFile, L"The function did not dequeue a completion packet from the completion port \r\n");
        continue;
      }
      OnFailedRead(buffer, packet.bytes, packet.key, error);
      held = nullptr;
      GiveBack(*instance, buffer);
    } catch (const std::exception& e) {
      FailOwner(owner, e.what());
      if (held) GiveBack(*instance, held);
    } catch (const char* text) {
      FailOwner(owner, text ? text : "unknown error");
      if (held) GiveBack(*instance, held);
    } catch (...) {
      FailOwner(owner, "unknown error in a completion port worker");
      if (held) GiveBack(*instance, held);
    }
  } while (!IsStopRequested());
  return 0;
}
