/*
 * Keeps one VirtualAlloc area and reuses it while requests fit its capacity, which is whole
 * granules: 512 bytes asked for leave 65536 to reuse.
 */
#include "winsim/memory/aligned_buffer.h"

#include <utility>

namespace winsim {

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    // The error travels with the buffer, and the source is left empty with no error.
    error_ = std::exchange(other.error_, kErrorSuccess);
  }
  return *this;
}

WinError AlignedBuffer::Reserve(std::size_t size) {
  if (data_ != nullptr && size != 0 && size <= capacity_) {
    size_ = size;
    error_ = kErrorSuccess;
    return error_;
  }
  // The old area is freed before the new one is requested, so its bytes are lost even when the
  // allocation fails.
  Release();
  error_ = kErrorSuccess;
  if (size == 0) return error_;
  void* area = VirtualAlloc(size, &error_);
  if (area == nullptr) return error_;
  data_ = static_cast<unsigned char*>(area);
  size_ = size;
  // VirtualAlloc commits whole granules: all of them are the buffer's to reuse.
  capacity_ = (size + kAllocationGranularity - 1) / kAllocationGranularity * kAllocationGranularity;
  return error_;
}

void AlignedBuffer::Release() {
  if (data_ != nullptr) VirtualFree(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace winsim
