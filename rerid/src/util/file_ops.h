// FileOps: the one seam under every file call of the chunk store (create, open, read, write,
// flush, rename, remove, directories, times). PosixFileOps is the real implementation; tests use
// FaultyFileOps (faulty_file_ops.h) to inject failures. FileHandle owns one open descriptor (a
// winsim::UniqueFd that closes through the FileOps).
// Implementations are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "primitives/io_error.h"
#include "primitives/result.h"
#include "winsim/files/unique_fd.h"

namespace rerid::util {

using std::filesystem::path;

// Last-write time in nanoseconds since the Unix epoch; orders like the file system's time and
// compares exactly.
using FileTime = int64_t;

enum class FileType : uint8_t { regular, directory, symlink, other };

struct FileStat {
  FileType type = FileType::other;
  uint64_t size = 0;
  FileTime modified = 0;
};

struct DirEntry {
  std::string name;
  FileType type = FileType::other;
};

enum class OpenMode : uint8_t {
  read,               // existing file, read only
  read_write,         // existing file
  read_write_create,  // created when missing
};

// Custom flags of a data-file open (the Windows write-through and unbuffered flags).
struct OpenFlags {
  bool write_through = false;  // O_DSYNC
  bool unbuffered = false;     // O_DIRECT
};

// What a write of several buffers at one offset did: the bytes in place (the buffers in order from
// the first), and the failure that stopped it before the end, if any.
struct WriteOutcome {
  size_t written = 0;
  std::optional<IoError> error;
};

class FileOps : public winsim::DescriptorCloser {
 public:
  virtual ~FileOps() = default;
  // How a FileHandle closes: close(), its error as an errno.
  int CloseDescriptor(int fd) final;
  // A new file opened for writing, mode 0600; fails with AlreadyExists when the name exists.
  virtual Result<int, IoError> create_exclusive(const path& p) = 0;
  virtual Result<int, IoError> open(const path& p, OpenMode mode, OpenFlags flags) = 0;
  // One write call; may write fewer bytes than given (0 included).
  virtual Result<size_t, IoError> write(int fd, std::span<const uint8_t> data) = 0;
  virtual Result<size_t, IoError> pwrite(int fd, std::span<const uint8_t> data, uint64_t offset) = 0;
  virtual Result<size_t, IoError> pread(int fd, std::span<uint8_t> out, uint64_t offset) = 0;
  // Writes `parts` one after the other from `offset`, each whole: a short write goes on with the
  // rest and an interrupted one is repeated; a failed or zero-byte write stops it. This form makes
  // one pwrite call after another (so each part is one call a test can fail); the real one gives
  // the kernel all parts in one call, which spares the partial pages between them.
  virtual WriteOutcome pwrite_parts(int fd, std::span<const std::span<const uint8_t>> parts, uint64_t offset);
  // Starts writing the range's dirty pages to disk and does not wait for them: a hint that spares a
  // later fsync the work, never a promise (durability and its errors still come from fsync). This
  // form does nothing.
  virtual void start_writeback(int fd, uint64_t offset, uint64_t len);
  // The whole content of a file.
  virtual Result<std::vector<uint8_t>, IoError> read_file(const path& p) = 0;
  // Flushes a file's data and metadata to disk.
  virtual Result<void, IoError> fsync(int fd) = 0;
  virtual Result<void, IoError> close(int fd) = 0;
  // Atomically replaces `to` with `from`.
  virtual Result<void, IoError> rename_replace(const path& from, const path& to) = 0;
  virtual Result<void, IoError> remove_file(const path& p) = 0;
  virtual Result<void, IoError> create_dir(const path& p) = 0;
  virtual Result<std::vector<DirEntry>, IoError> list_dir(const path& p) = 0;
  // Flushes a directory's entries (renames, creations) to disk.
  virtual Result<void, IoError> sync_dir(const path& p) = 0;
  // Metadata of a path, following links.
  virtual Result<FileStat, IoError> stat(const path& p) = 0;
  virtual Result<FileStat, IoError> fstat(int fd) = 0;
  // The Windows temporary-file attribute; Linux has none, so the real implementation does
  // nothing (the faulty one records the call).
  virtual Result<void, IoError> set_temporary(int fd, bool temporary) = 0;
};

class PosixFileOps final : public FileOps {
 public:
  Result<int, IoError> create_exclusive(const path& p) override;
  Result<int, IoError> open(const path& p, OpenMode mode, OpenFlags flags) override;
  Result<size_t, IoError> write(int fd, std::span<const uint8_t> data) override;
  Result<size_t, IoError> pwrite(int fd, std::span<const uint8_t> data, uint64_t offset) override;
  Result<size_t, IoError> pread(int fd, std::span<uint8_t> out, uint64_t offset) override;
  WriteOutcome pwrite_parts(int fd, std::span<const std::span<const uint8_t>> parts, uint64_t offset) override;
  void start_writeback(int fd, uint64_t offset, uint64_t len) override;
  Result<std::vector<uint8_t>, IoError> read_file(const path& p) override;
  Result<void, IoError> fsync(int fd) override;
  Result<void, IoError> close(int fd) override;
  Result<void, IoError> rename_replace(const path& from, const path& to) override;
  Result<void, IoError> remove_file(const path& p) override;
  Result<void, IoError> create_dir(const path& p) override;
  Result<std::vector<DirEntry>, IoError> list_dir(const path& p) override;
  Result<void, IoError> sync_dir(const path& p) override;
  Result<FileStat, IoError> stat(const path& p) override;
  Result<FileStat, IoError> fstat(int fd) override;
  Result<void, IoError> set_temporary(int fd, bool temporary) override;
};

// The process's real file operations.
FileOps& default_file_ops();

// Owns one descriptor; closes it through its FileOps when destroyed (errors ignored there; use
// close_handle to see them).
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileOps& ops, int fd) : ops_(&ops), fd_(fd, ops) {}

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  FileOps& ops() const { return *ops_; }
  // Gives up ownership; the handle becomes invalid.
  int release() { return fd_.release(); }

 private:
  FileOps* ops_ = nullptr;
  winsim::UniqueFd fd_;
};

// Takes the descriptor out of the handle (so its destruction closes nothing) and closes it.
Result<void, IoError> close_handle(FileHandle& file);

}  // namespace rerid::util
