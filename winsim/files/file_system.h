// FileSystem: the seam under the services' file calls. Every call returns 0 or the failure's errno
// (callers log it as a Win32 code through Win32ErrorFromErrno). PosixFileSystem is the real one and
// the process default; tests install another (faulty_file_system.h) with ScopedFileSystem. Safe from
// several threads; the real one and CurrentFileSystem() take no lock and allocate nothing, so the
// crash path may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winsim/files/unique_fd.h"

namespace winsim {

enum class FileAccess : std::uint8_t { read, write, readWrite };

// How Open opens; every descriptor is close-on-exec and never becomes a controlling terminal.
struct OpenOptions {
  FileAccess access = FileAccess::read;
  bool create = false;     // made when missing, with `mode` (filtered by the umask)
  bool exclusive = false;  // with create: EEXIST when the name exists (a link there included)
  bool truncate = false;
  bool append = false;     // every Write goes to the end
  bool noFollow = false;   // ELOOP when the last component is a symbolic link
  bool nonBlocking = false;  // a FIFO or device planted at the path does not block the open
  std::uint32_t mode = 0644;
};

enum class FileKind : std::uint8_t { regular, directory, symlink, other };

struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t links = 0;
};

enum class SeekFrom : std::uint8_t { begin, current, end };

class FileSystem : public DescriptorCloser {
 public:
  // On success `file` holds the descriptor, closed through this object.
  virtual int Open(const std::string& path, const OpenOptions& options, UniqueFd* file) = 0;
  // One read at `offset`; *done is 0 at the end of the file. Interrupted calls are retried.
  virtual int ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t* done) = 0;
  // One write at the file position; it may write fewer bytes than given (0 included).
  virtual int Write(int fd, const void* data, std::size_t size, std::size_t* done) = 0;
  // One write at `offset`, leaving the file position; it may write fewer bytes than given.
  virtual int WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t* done) = 0;
  // Moves the file position; `position` (may be null) receives the new one.
  virtual int Seek(int fd, std::int64_t offset, SeekFrom from, std::uint64_t* position) = 0;
  // Sets the file's size; the file position stays.
  virtual int Truncate(int fd, std::uint64_t size) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual int Sync(int fd) = 0;
  virtual int SetMode(int fd, std::uint32_t mode) = 0;
  // An owner or group of static_cast<std::uint32_t>(-1) stays as it is.
  virtual int SetOwner(int fd, std::uint32_t owner, std::uint32_t group) = 0;
  // Status of a path, following links.
  virtual int Stat(const std::string& path, FileStatus* status) = 0;
  virtual int StatOpen(int fd, FileStatus* status) = 0;
  // Replaces `to` with `from` in one step.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to` only while `to` does not exist (EEXIST when it does), in one step.
  virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // Releases the descriptor also when it reports an error.
  virtual int Close(int fd) = 0;

  int CloseDescriptor(int fd) final { return Close(fd); }

 protected:
  ~FileSystem() = default;
};

class PosixFileSystem final : public FileSystem {
 public:
  constexpr PosixFileSystem() = default;

  int Open(const std::string& path, const OpenOptions& options, UniqueFd* file) override;
  int ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t* done) override;
  int Write(int fd, const void* data, std::size_t size, std::size_t* done) override;
  int WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t* done) override;
  int Seek(int fd, std::int64_t offset, SeekFrom from, std::uint64_t* position) override;
  int Truncate(int fd, std::uint64_t size) override;
  int Sync(int fd) override;
  int SetMode(int fd, std::uint32_t mode) override;
  int SetOwner(int fd, std::uint32_t owner, std::uint32_t group) override;
  int Stat(const std::string& path, FileStatus* status) override;
  int StatOpen(int fd, FileStatus* status) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Close(int fd) override;
};

// The process's real file system.
FileSystem& RealFileSystem();
// The file system the services use: the real one unless a ScopedFileSystem is alive. A plain
// atomic pointer read.
FileSystem& CurrentFileSystem();

// Makes `files` the current file system for its lifetime and restores the previous one after.
// Scopes nest; `files` must outlive the scope and every descriptor opened through it.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& files);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Writes all of `data` with Write calls, resuming after short writes. A write that takes nothing
// fails with EIO; `written` (may be null) receives what was written.
int WriteAll(FileSystem& files, int fd, const void* data, std::size_t size, std::size_t* written = nullptr);

}  // namespace winsim
