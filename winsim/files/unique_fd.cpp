#include "winsim/files/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace winsim {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    DescriptorCloser* closer = other.closer_;
    reset(other.release(), closer);
  }
  return *this;
}

void UniqueFd::reset(int fd, DescriptorCloser* closer) {
  if (fd_ >= 0 && fd_ != fd) (void)Close();
  fd_ = fd;
  closer_ = closer;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  const int fd = release();
  if (closer_ != nullptr) return closer_->CloseDescriptor(fd);
  // Linux releases the descriptor even when close reports an error; never retry it.
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace winsim
