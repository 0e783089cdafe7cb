// MappedView: the stand-in for a view of a file mapping object (MapViewOfFile, FlushViewOfFile,
// UnmapViewOfFile): a shared mapping of part of an open file, so bytes written through one view are
// seen at once by every other view of the file and by plain reads. The view must lie inside the file:
// touching mapped bytes past its end would raise SIGBUS, where Windows fails the mapping call.
// One object owns one view and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsim/memory/virtual_memory.h"  // kAllocationGranularity: every view starts at a multiple of it

namespace winsim {

class MappedView {
 public:
  MappedView() = default;
  ~MappedView() { Unmap(); }
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  // Maps [offset, offset + size) of the open file `fd`, replacing any view held. `offset` is a
  // multiple of kAllocationGranularity and size > 0. Returns 0 or the errno of the failure (EINVAL
  // for a bad offset or size), after which no view is held.
  int Map(int fd, std::uint64_t offset, std::size_t size, bool writable);
  void Unmap();
  // Writes the view's changed pages to the file and waits for them (msync MS_SYNC); 0 or errno.
  int Flush();

  bool mapped() const { return data_ != nullptr; }
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace winsim
