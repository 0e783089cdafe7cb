// AlignedBuffer: an owned area of committed, zero-filled memory from VirtualAlloc, so it starts on the
// allocation granularity and therefore on every sector size: the buffer for reads and writes on
// devices and on handles opened without buffering, which refuse any other. Move-only; one thread at a
// time per buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/errors/win_error.h"
#include "winsim/memory/virtual_memory.h"

namespace winsim {

class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  // `size` bytes; when they cannot be committed the buffer is empty and error() says why.
  explicit AlignedBuffer(std::size_t size) { Reserve(size); }
  ~AlignedBuffer() { Release(); }
  AlignedBuffer(AlignedBuffer&& other) noexcept { *this = static_cast<AlignedBuffer&&>(other); }
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // Room for `size` bytes: the area is kept when it is large enough (its bytes too), else replaced by a
  // new zero-filled one; 0 empties the buffer. On failure the buffer is empty and the error is returned
  // (and kept).
  WinError Reserve(std::size_t size);

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  // The bytes asked for by the last successful Reserve (0 when empty).
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  WinError error() const { return error_; }

 private:
  void Release();

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  WinError error_ = kErrorSuccess;
};

}  // namespace winsim
