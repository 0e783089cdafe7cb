#include "protocol/buffers/buffer_manager.h"

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <exception>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/singleton/named_singleton.h"

AsyncOverLapped::AsyncOverLapped(Connector connect, std::shared_ptr<const Compressor::ICompressor> compressor)
    : connect_(std::move(connect)), compressor_(std::move(compressor)) {}

bool AsyncOverLapped::Reconnect() {
  client_.reset();
  try {
    client_ = connect_();
  } catch (const std::exception& e) {
    CLogManager::GetInstance().LogError(kLogToFile, L"get() reconnect failed: %S\r\n",
                                        voduzo::EscapeOutsideText(e.what()));
  }
  return client_ != nullptr;
}

void AsyncOverLapped::Ask(const rezeze::Get& request, bool allowDirty) {
  if (!client_) throw apache::thrift::transport::TTransportException(
      apache::thrift::transport::TTransportException::NOT_OPEN, "no data connection");
  if (!compressor_) {
    client_->get(data_, request, allowDirty);
    return;
  }
  client_->getCompressed(data_, request, compressor_->name(), compressor_->level(), allowDirty);
  if (data_.data.empty()) return;
  // Never more than was asked for: the requested length bounds the decompression.
  std::string plain(request.dataLen > 0 ? static_cast<std::size_t>(request.dataLen) : 0, '\0');
  if (!compressor_->decompress(plain, data_.data))
    throw std::runtime_error("compressed answer cannot be decompressed within the requested length");
  data_.data = std::move(plain);
  data_.dataLen = static_cast<std::int64_t>(data_.data.size());
}

std::int32_t AsyncOverLapped::getData(const rezeze::Get& request, bool allowDirty) {
  CLogManager& log = CLogManager::GetInstance();
  // Opening the first connection is not a reconnect; a lost one is restored once per request, so a
  // peer that drops every call cannot hold the caller for ever.
  if (!client_ && !Reconnect()) {
    Reset();
    return 2;
  }
  bool reconnected = false;
  for (;;) {
    try {
      Reset();
      Ask(request, allowDirty);
      return 0;
    } catch (const rezeze::InvalidOperation& e) {
      log.LogError(kLogToFile, L"get() appliance error: %d %S\r\n", e.What, voduzo::EscapeOutsideText(e.Why));
      return 1;
    } catch (const apache::thrift::TApplicationException& e) {
      log.LogError(kLogToFile, L"get() command is not available. (message=%S) \r\n",
                   voduzo::EscapeOutsideText(e.what()));
      return 1;
    } catch (const apache::thrift::transport::TTransportException& e) {
      log.LogWarning(kLogToFile, L"get() connection lost: %S\r\n", voduzo::EscapeOutsideText(e.what()));
      if (reconnected || !Reconnect()) {
        client_.reset();
        Reset();
        return 2;
      }
      reconnected = true;
    } catch (const std::exception& e) {
      log.LogError(kLogToFile, L"get() unexpected error: %S\r\n", voduzo::EscapeOutsideText(e.what()));
      Reset();
      return 1;
    }
  }
}

std::shared_ptr<BufferManager> BufferManager::GetInstance() {
  return NamedMutexSingleton<BufferManager>::GetInstance(kInstanceMutexName, [](winsim::WinError error) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Failed to create named mutex (0x%08lx) \r\n", error);
    throw "Failed to create named mutex";
  });
}

void BufferManager::DestroyInstance() { NamedMutexSingleton<BufferManager>::DeleteInstance(); }

void BufferManager::AddBuffer(std::unique_ptr<AsyncOverLapped> buffer) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(buffer.get());
    owned_.push_back(std::move(buffer));
  }
  put_.notify_one();
}

AsyncOverLapped* BufferManager::GetBuffer() {
  std::unique_lock<std::mutex> hold(lock_);
  put_.wait(hold, [this] { return !free_.empty(); });
  AsyncOverLapped* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

void BufferManager::PutBuffer(AsyncOverLapped* buffer) {
  buffer->Reset();
  {
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(buffer);
  }
  put_.notify_one();
}
