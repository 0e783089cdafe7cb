/*
 * Wraps Linux file calls and reports their errno as an IoError. Work runs on a descriptor:
 * create_exclusive or open yields one, pwrite and pread use explicit offsets instead of the shared
 * file position, and fsync and close finish with it. Single reads and writes make one attempt, so
 * short counts and interruptions reach the caller, while the two pwrite_parts forms and read_file
 * loop to completion. The class keeps no state of its own here, so one process-wide instance can
 * serve every caller.
 */
#include "util/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace rerid::util {
namespace {

// Must run before any other call that can overwrite errno, which is why paths that still have a
// descriptor to close save the error first.
IoError last_error() { return IoError::from_errno(errno); }

// A symlink result needs a mode read without following links, as list_dir does; stat follows them.
// Sockets, pipes and devices become other.
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

FileStat to_stat(const struct stat& st) {
  FileStat s;
  s.type = type_of(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  s.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

Result<int, IoError> PosixFileOps::create_exclusive(const path& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_error());
  return fd;
}

Result<int, IoError> PosixFileOps::open(const path& p, OpenMode mode, OpenFlags flags) {
  int f = O_CLOEXEC;
  switch (mode) {
    case OpenMode::read: f |= O_RDONLY; break;
    case OpenMode::read_write: f |= O_RDWR; break;
    // There is no O_TRUNC, so an existing file keeps its content.
    case OpenMode::read_write_create: f |= O_RDWR | O_CREAT; break;
  }
  if (flags.write_through) f |= O_DSYNC;
  // O_DIRECT can require aligned buffers, lengths and offsets from later reads and writes on this
  // descriptor.
  if (flags.unbuffered) f |= O_DIRECT;
  int fd = ::open(p.c_str(), f, 0600);
  if (fd < 0) return err(last_error());
  return fd;
}

Result<size_t, IoError> PosixFileOps::write(int fd, std::span<const uint8_t> data) {
  ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0) return err(last_error());
  return static_cast<size_t>(n);
}

// The file position is always offset plus the bytes written so far. Parts of 3 and 5 bytes at
// offset 100 go to 100 and 103; if the first call writes only 2 bytes, the last one follows at
// 102. Empty parts make no call.
WriteOutcome FileOps::pwrite_parts(int fd, std::span<const std::span<const uint8_t>> parts, uint64_t offset) {
  WriteOutcome out;
  for (std::span<const uint8_t> part : parts) {
    while (!part.empty()) {
      auto n = pwrite(fd, part, offset + out.written);
      if (!n.ok()) {
        if (n.error().kind() == IoErrorKind::Interrupted) continue;
        out.error = std::move(n).error();
        return out;
      }
      // The part is not empty here, so zero bytes means no progress, and going on would loop
      // forever.
      if (*n == 0) {
        out.error = IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
        return out;
      }
      part = part.subspan(*n);
      out.written += *n;
    }
  }
  return out;
}

Result<size_t, IoError> PosixFileOps::pwrite(int fd, std::span<const uint8_t> data, uint64_t offset) {
  ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return err(last_error());
  return static_cast<size_t>(n);
}

WriteOutcome PosixFileOps::pwrite_parts(int fd, std::span<const std::span<const uint8_t>> parts, uint64_t offset) {
  constexpr size_t kMaxParts = 64;  // well below IOV_MAX
  WriteOutcome out;
  size_t first = 0, skip = 0;  // the first part not yet whole, and its bytes already written
  while (first < parts.size()) {
    iovec iov[kMaxParts];
    int count = 0;
    for (size_t i = first; i < parts.size() && count < static_cast<int>(kMaxParts); ++i, ++count) {
      // Only the first entry can start inside a part; the later ones have not been touched yet.
      const size_t from = i == first ? skip : 0;
      // iovec has a non-const pointer because reads share it; pwritev only reads the bytes.
      iov[count].iov_base = const_cast<uint8_t*>(parts[i].data() + from);
      iov[count].iov_len = parts[i].size() - from;
    }
    const ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(offset + out.written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = last_error();
      return out;
    }
    // Zero is a failure only if the first entry had bytes to write. Empty leading parts may yield
    // zero rightly, and the loop below steps over them.
    if (n == 0 && iov[0].iov_len > 0) {
      out.error = IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
      return out;
    }
    out.written += static_cast<size_t>(n);
    // Turns the byte count back into a position. With parts of 3, 0 and 5 bytes and n = 4, the
    // first two are passed and skip becomes 1 in the third.
    for (size_t left = static_cast<size_t>(n); first < parts.size();) {
      const size_t rest = parts[first].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      ++first;
      skip = 0;
    }
  }
  return out;
}

Result<size_t, IoError> PosixFileOps::pread(int fd, std::span<uint8_t> out, uint64_t offset) {
  ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
  if (n < 0) return err(last_error());
  return static_cast<size_t>(n);
}

void FileOps::start_writeback(int, uint64_t, uint64_t) {}

void PosixFileOps::start_writeback(int fd, uint64_t offset, uint64_t len) {
  // Only SYNC_FILE_RANGE_WRITE: it neither waits nor takes a writeback error a later fsync reports.
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

Result<std::vector<uint8_t>, IoError> PosixFileOps::read_file(const path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(last_error());
  std::vector<uint8_t> data;
  struct stat st {};
  // Opening a directory read-only succeeds, so it is refused here by type.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return err(IoError::from_errno(EISDIR));
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno. The bytes read so far are dropped.
      IoError e = last_error();
      ::close(fd);
      return err(std::move(e));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

Result<void, IoError> PosixFileOps::fsync(int fd) {
  if (::fsync(fd) != 0) return err(IoError::from_fsync_errno(errno));
  return {};
}

Result<void, IoError> PosixFileOps::close(int fd) {
  // Linux releases the descriptor even when close reports an error; never retry it.
  if (::close(fd) != 0) return err(last_error());
  return {};
}

// Both paths must be on one file system, and the new name is durable only after sync_dir on the
// directory.
Result<void, IoError> PosixFileOps::rename_replace(const path& from, const path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return err(last_error());
  return {};
}

Result<void, IoError> PosixFileOps::remove_file(const path& p) {
  if (::unlink(p.c_str()) != 0) return err(last_error());
  return {};
}

Result<void, IoError> PosixFileOps::create_dir(const path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return err(last_error());
  return {};
}

Result<std::vector<DirEntry>, IoError> PosixFileOps::list_dir(const path& p) {
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return err(last_error());
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{name, FileType::other};
    struct stat st {};
    // A failed lookup, say for an entry just removed, keeps the name in the list with type other.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = type_of(st.st_mode);
    entries.push_back(std::move(e));
    // fstatat may have set errno, which would make a normal end look like an error.
    errno = 0;
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return err(IoError::from_errno(e));
  return entries;
}

Result<void, IoError> PosixFileOps::sync_dir(const path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(last_error());
  int rc = ::fsync(fd);
  // Kept before close can overwrite it.
  int e = errno;
  ::close(fd);
  if (rc != 0) return err(IoError::from_fsync_errno(e));
  return {};
}

Result<FileStat, IoError> PosixFileOps::stat(const path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return err(last_error());
  return to_stat(st);
}

Result<FileStat, IoError> PosixFileOps::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(last_error());
  return to_stat(st);
}

Result<void, IoError> PosixFileOps::set_temporary(int, bool) { return {}; }

FileOps& default_file_ops() {
  static PosixFileOps ops;
  return ops;
}

int FileOps::CloseDescriptor(int fd) {
  auto closed = close(fd);
  if (closed.ok()) return 0;
  // An error without an errno becomes EIO, so a failure never returns 0, which means success.
  return closed.error().os_errno() != 0 ? closed.error().os_errno() : EIO;
}

Result<void, IoError> close_handle(FileHandle& file) {
  // Comes first because a default-constructed handle has a null ops_, which ops() would
  // dereference.
  if (!file.valid()) return err(IoError::from_errno(EBADF));
  int fd = file.release();
  return file.ops().close(fd);
}

}  // namespace rerid::util
