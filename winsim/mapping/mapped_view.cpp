/*
 * Maps part of a file as shared memory and keeps the pointer and length together, null and 0 when
 * nothing is mapped. Moves exchange both fields with that empty state, so exactly one object
 * unmaps a view.
 */
#include "winsim/mapping/mapped_view.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace winsim {

MappedView::MappedView(MappedView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

int MappedView::Map(int fd, std::uint64_t offset, std::size_t size, bool writable) {
  // The old view goes before the checks, so any failure leaves none. Offset 65536 passes, while
  // 4096 gives EINVAL.
  Unmap();
  if (size == 0 || offset % kAllocationGranularity != 0) return EINVAL;
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* view = ::mmap(nullptr, size, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) return errno;
  data_ = static_cast<unsigned char*>(view);
  size_ = size;
  return 0;
}

void MappedView::Unmap() {
  if (data_ == nullptr) return;
  ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

int MappedView::Flush() {
  if (data_ == nullptr) return 0;
  return ::msync(data_, size_, MS_SYNC) == 0 ? 0 : errno;
}

}  // namespace winsim
