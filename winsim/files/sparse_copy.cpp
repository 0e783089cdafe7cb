/*
 * Copies a file by trying to clone its extents first, then by walking the source's data segments
 * with SEEK_DATA and SEEK_HOLE. The target is emptied and then set to the source's size before a
 * byte is written, so whatever the walk skips reads back as zeros. One buffer serves the whole
 * walk, and errors travel up as errno values, with 0 for success.
 */
#include "winsim/files/sparse_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "winsim/files/unique_fd.h"

namespace winsim {
namespace {

constexpr std::size_t kBuffer = 1 << 20;
constexpr std::size_t kZeroRun = 4096;  // the run a copy leaves as a hole when it is all zeros

bool AllZero(const char* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](char c) { return c == 0; });
}

int WriteAll(int fd, const char* bytes, std::size_t n, off_t at) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd, bytes + done, n - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno; reporting ENOSPC ends a loop that would otherwise
    // make no progress.
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// Copies [from, to) of `in`, writing only the runs of kZeroRun bytes that are not all zeros.
int CopyRange(int in, int out, off_t from, off_t to, std::vector<char>& buffer) {
  for (off_t pos = from; pos < to;) {
    const ssize_t n = ::pread(in, buffer.data(), static_cast<std::size_t>(std::min<off_t>(to - pos, kBuffer)), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    // A read of 10000 bytes is checked as runs of 4096, 4096 and 1808.
    for (std::size_t run = 0; run < static_cast<std::size_t>(n); run += kZeroRun) {
      const std::size_t length = std::min(kZeroRun, static_cast<std::size_t>(n) - run);
      if (AllZero(buffer.data() + run, length)) continue;
      if (int error = WriteAll(out, buffer.data() + run, length, pos + static_cast<off_t>(run))) return error;
    }
    pos += n;
  }
  return 0;
}

}  // namespace

int CopyFileSparse(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return errno;
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return out.Close();
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  // Sets the length up front: a trailing hole is never written, so without this the copy would end
  // at its last written run.
  if (size < 0 || ::ftruncate(out.get(), size) != 0) return errno;
  std::vector<char> buffer(kBuffer);
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      return errno;
    }
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    // With no answer about the next hole, the rest of the file is treated as data.
    if (hole < 0) hole = size;
    if (int error = CopyRange(in.get(), out.get(), data, hole, buffer)) return error;
    at = hole;
  }
  return out.Close();
}

}  // namespace winsim
