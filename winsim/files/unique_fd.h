// UniqueFd: the one owning file descriptor of the tree. It closes its descriptor when destroyed or
// reset, through the DescriptorCloser it was given (a file seam, so a test's seam sees the close) or
// with close(2) when it has none. One object is used by one thread at a time; closing through the
// plain path or a real seam allocates nothing and is safe on a crash path.
#pragma once

namespace winsim {

// Closes descriptors for UniqueFd. Returns 0 or the errno of a failed close; the descriptor is
// released either way, as Linux does. Not owned by the descriptors it closes: it must outlive them.
class DescriptorCloser {
 public:
  virtual int CloseDescriptor(int fd) = 0;

 protected:
  ~DescriptorCloser() = default;
};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(int fd, DescriptorCloser& closer) : fd_(fd), closer_(&closer) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_), closer_(other.closer_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the object becomes empty.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (errors ignored) and takes `fd`, closed later with close(2) or `closer`.
  void reset(int fd = -1) { reset(fd, nullptr); }
  void reset(int fd, DescriptorCloser* closer);
  // Closes now and reports the close's errno (0 when it succeeded or nothing was held).
  int Close();

 private:
  int fd_ = -1;
  DescriptorCloser* closer_ = nullptr;
};

}  // namespace winsim
