// The data channel's pool of transfer buffers. Each AsyncOverLapped owns one BackupAgent connection
// and the record that receives the appliance's answer; BufferManager hands buffers out and takes
// them back, waiting while none is free.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackupAgent.h"
#include "protocol/buffers/compressor.h"

class AsyncOverLapped {
 public:
  // Opens a new data connection; null or a throw means none could be made.
  using Connector = std::function<std::shared_ptr<rezeze::BackupAgentIf>()>;

  // Without a compressor it asks with get, otherwise with getCompressed in the compressor's method
  // and level, and decompresses the answer with it.
  explicit AsyncOverLapped(Connector connect, std::shared_ptr<const Compressor::ICompressor> compressor = nullptr);

  // 0: the answer is in data(). 1: refused, command not available, bad compressed answer or an
  // unexpected error. 2: the connection was lost and could not be restored. A missing connection is
  // opened first; a transport failure reconnects once and repeats the request on the new connection.
  std::int32_t getData(const rezeze::Get& request, bool allowDirty);

  rezeze::Data& data() { return data_; }
  void Reset() { data_ = rezeze::Data(); }

 private:
  void Ask(const rezeze::Get& request, bool allowDirty);
  bool Reconnect();

  Connector connect_;
  std::shared_ptr<const Compressor::ICompressor> compressor_;
  std::shared_ptr<rezeze::BackupAgentIf> client_;
  rezeze::Data data_;
};

class BufferManager {
 public:
  static constexpr wchar_t kInstanceMutexName[] = L"BufferManager::GetInstance";

  // The process-wide manager, made on first use under the named mutex "BufferManager::GetInstance".
  // When that mutex cannot be created it logs ERROR "Failed to create named mutex (0x%08lx) \r\n"
  // and throws the plain text (const char*) "Failed to create named mutex"; the slot stays as it was.
  static std::shared_ptr<BufferManager> GetInstance();
  // Empties the slot, so the next GetInstance makes a new manager; the old one goes with its last
  // holder. Called at the end of a cycle, when no other thread uses the manager.
  static void DestroyInstance();

  void AddBuffer(std::unique_ptr<AsyncOverLapped> buffer);
  // Waits without time-out until a buffer is free.
  AsyncOverLapped* GetBuffer();
  // Resets the buffer's record and returns it to the free list.
  void PutBuffer(AsyncOverLapped* buffer);

 private:
  std::mutex lock_;
  std::condition_variable put_;
  std::vector<std::unique_ptr<AsyncOverLapped>> owned_;
  std::vector<AsyncOverLapped*> free_;
};
