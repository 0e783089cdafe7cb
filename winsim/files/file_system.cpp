/*
 * Implements the file calls on top of POSIX and keeps the pointer that decides which file system
 * the process uses. Each PosixFileSystem method makes its system call and turns a failure into the
 * errno value, so callers need not read errno themselves. Open, reads and writes are repeated when
 * a signal interrupts them. CurrentFileSystem reads the shared pointer and ScopedFileSystem swaps
 * it. WriteAll works on any FileSystem and builds a complete write from partial ones.
 */
#include "winsim/files/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace winsim {
namespace {

// constinit makes both objects ready before any constructor of a static object runs, so file calls
// made during start-up find a valid pointer. g_current starts at g_real.
constinit PosixFileSystem g_real;
constinit std::atomic<FileSystem*> g_current{&g_real};

// FIFOs, sockets and devices all come out as other.
FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

void ToStatus(const struct stat& st, FileStatus* status) {
  status->kind = KindOf(st.st_mode);
  status->size = static_cast<std::uint64_t>(st.st_size);
  // st_mode also holds the file type, which the mask removes: 0100644 becomes 0644. The
  // set-user-ID, set-group-ID and sticky bits stay.
  status->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  status->owner = st.st_uid;
  status->group = st.st_gid;
  status->links = st.st_nlink;
}

// Must directly follow the system call, since another call in between could change errno. On
// failure *done keeps its old value.
int Done(ssize_t n, std::size_t* done) {
  if (n < 0) return errno;
  *done = static_cast<std::size_t>(n);
  return 0;
}

}  // namespace

int PosixFileSystem::Open(const std::string& path, const OpenOptions& options, UniqueFd* file) {
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (options.access) {
    case FileAccess::read: flags |= O_RDONLY; break;
    case FileAccess::write: flags |= O_WRONLY; break;
    case FileAccess::readWrite: flags |= O_RDWR; break;
  }
  if (options.create) flags |= O_CREAT;
  // POSIX leaves O_EXCL without O_CREAT undefined, so exclusive has no effect unless create is
  // set.
  if (options.create && options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  if (options.noFollow) flags |= O_NOFOLLOW;
  if (options.nonBlocking) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // Passing `this` makes the descriptor close through this object's Close.
  file->reset(fd, this);
  return 0;
}

int PosixFileSystem::ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t* done) {
  ssize_t n;
  do {
    // pread takes its own offset and leaves the file position alone, so threads can read one
    // descriptor without disturbing each other.
    n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return Done(n, done);
}

int PosixFileSystem::Write(int fd, const void* data, std::size_t size, std::size_t* done) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return Done(n, done);
}

int PosixFileSystem::WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t* done) {
  ssize_t n;
  do {
    n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return Done(n, done);
}

int PosixFileSystem::Seek(int fd, std::int64_t offset, SeekFrom from, std::uint64_t* position) {
  int whence = from == SeekFrom::begin ? SEEK_SET : from == SeekFrom::current ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (at < 0) return errno;
  if (position != nullptr) *position = static_cast<std::uint64_t>(at);
  return 0;
}

int PosixFileSystem::Truncate(int fd, std::uint64_t size) {
  // A larger size would turn negative in the cast to off_t, so it is refused before the cast.
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return EINVAL;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int PosixFileSystem::Sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int PosixFileSystem::SetMode(int fd, std::uint32_t mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int PosixFileSystem::SetOwner(int fd, std::uint32_t owner, std::uint32_t group) {
  return ::fchown(fd, owner, group) == 0 ? 0 : errno;
}

int PosixFileSystem::Stat(const std::string& path, FileStatus* status) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  ToStatus(st, status);
  return 0;
}

int PosixFileSystem::StatOpen(int fd, FileStatus* status) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  ToStatus(st, status);
  return 0;
}

int PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors suggest that the flag or the call is unsupported. Others, such as
  // EEXIST, are the real answer and must not lead to the fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a new link fails on an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::Unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Not repeated on EINTR, unlike the calls above: Linux has already released the descriptor by
// then, and a second close could hit one that another thread has just been given.
int PosixFileSystem::Close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

FileSystem& RealFileSystem() { return g_real; }

// The acquire load pairs with the exchange in ScopedFileSystem, so a thread that sees the new
// pointer also sees the object behind it fully built.
FileSystem& CurrentFileSystem() { return *g_current.load(std::memory_order_acquire); }

ScopedFileSystem::ScopedFileSystem(FileSystem& files) : previous_(g_current.exchange(&files)) {}

// Puts back what this scope found, so nested scopes must end in reverse order; ending the outer
// one first would let the inner one reinstall a file system that may be gone.
ScopedFileSystem::~ScopedFileSystem() { g_current.store(previous_); }

// Ten bytes taken as 4, 4 and 2 need three Write calls, each starting where the last one stopped.
// A size of 0 makes no call and succeeds.
int WriteAll(FileSystem& files, int fd, const void* data, std::size_t size, std::size_t* written) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t total = 0;
  int error = 0;
  while (total < size) {
    std::size_t done = 0;
    error = files.Write(fd, bytes + total, size - total, &done);
    // Without this, a Write that keeps reporting success with 0 bytes would loop forever.
    if (error == 0 && done == 0) error = EIO;
    if (error != 0) break;
    total += done;
  }
  // Set on failure too, so the caller can tell how much of the data went out before the error.
  if (written != nullptr) *written = total;
  return error;
}

}  // namespace winsim
