// Whole-file state shared between processes. Writers hold an exclusive lock on a companion lock file
// and replace the file by write-temp, fsync, rename, so a reader sees the old or the new content,
// never a mix, even when a writer dies half-way. Objects are per thread; the lock is per process
// and per open lock file (flock), so two threads each take their own FileLock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "winsim/errors/win_error.h"
#include "winsim/files/unique_fd.h"

namespace winsim {

// An flock on `lockPath` (created when missing), released on destruction.
class FileLock {
 public:
  enum class Mode { kShared, kExclusive };
  FileLock(const std::filesystem::path& lockPath, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the flock
};

// The whole content of `path`; nullopt when it does not exist or cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Replaces `path` with `bytes` through a temporary file in the same folder, flushed to the disk, and a
// rename; on failure `path` is left as it was and the temporary file is removed. The new file gets
// `mode` (before the umask is applied nothing else can read it). File calls go through
// CurrentFileSystem(). Returns a Win32 error number.
WinError ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0644);

}  // namespace winsim
