// volume_loader::CUniqueHandle: the owner of one volume, disk or file handle of the agent's storage
// code (a winsim::StorageHandle). Close closes a valid handle and leaves it invalid; the destructor does
// the same, so a handle is never closed twice. Move-only; one thread at a time, except that the reads
// and device controls of winsim on the held handle may run on several threads.
#pragma once

#include <string_view>

#include "winsim/errors/win_error.h"
#include "winsim/storage/storage_handle.h"

namespace volume_loader {

class CUniqueHandleBase {
 public:
  virtual void Close() = 0;
  virtual ~CUniqueHandleBase() = default;
};

class CUniqueHandle : public CUniqueHandleBase {
 public:
  CUniqueHandle() = default;
  // Takes over `handle`, which may be invalid.
  explicit CUniqueHandle(winsim::StorageHandle handle) : handle_(std::move(handle)) {}
  ~CUniqueHandle() override { Close(); }
  CUniqueHandle(CUniqueHandle&& other) noexcept : handle_(std::move(other.handle_)) {}
  CUniqueHandle& operator=(CUniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  CUniqueHandle(const CUniqueHandle&) = delete;
  CUniqueHandle& operator=(const CUniqueHandle&) = delete;

  void Close() override {
    if (handle_.valid()) winsim::CloseHandle(handle_);
  }
  bool IsValid() const { return handle_.valid(); }
  const winsim::StorageHandle& get() const { return handle_; }
  winsim::StorageHandle& get() { return handle_; }
  // Hands the handle over; this owner is left invalid.
  winsim::StorageHandle Release() { return std::move(handle_); }

 private:
  winsim::StorageHandle handle_;
};

// CreateFileW(name, GENERIC_READ, share read and write, OPEN_EXISTING): the way the disk and volume
// code opens devices. An invalid handle with `*lastError` on failure.
CUniqueHandle OpenForReading(std::wstring_view name, winsim::WinError* lastError = nullptr);

}  // namespace volume_loader
