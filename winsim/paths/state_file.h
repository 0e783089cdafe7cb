// Whole-file state shared between processes. Writers hold an exclusive lock on a companion lock file
// and replace the file by write-temp, fsync, rename, so a reader sees the old or the new content,
// never a mix, even when a writer dies half-way. Objects are per thread; the lock is per process
// and per open lock file (flock), so two threads each take their own FileLock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The whole content of `path`, read through CurrentFileSystem() until a read returns nothing; nullopt
// when it does not exist or a read fails, also after part of it was read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// How ReplaceFileWhole names and makes the new file.
struct ReplaceFileOptions {
  // The new file before it replaces `path`: empty for a name of its own beside `path`; a fixed name is
  // truncated when it exists, unless `exclusive`.
  std::filesystem::path temp{};
  bool exclusive = false;
  mode_t mode = 0644;
  // Owner and group given to the new file where the process may (a refusal is not a failure).
  std::optional<std::pair<uid_t, gid_t>> owner{};
  // Called once the new file is whole on the disk, just before the rename (a test seam).
  std::function<void()> beforeRename{};
};

// The step of a replacement that failed: the temporary's creation, its mode or bytes, its flush to the
// disk (a close reporting a lost write-back counts here), the rename.
enum class ReplaceStep { kNone, kOpen, kWrite, kSync, kRename };
struct ReplaceResult {
  ReplaceStep failed = ReplaceStep::kNone;
  int error = 0;  // errno of the failed call
  bool ok() const { return failed == ReplaceStep::kNone; }
};

// The one commit of a whole file: `bytes` into the temporary, flushed to the disk, closed, renamed over
// `path`, and the folder flushed so the rename lasts. On failure `path` is left as it was and the
// temporary is removed. File calls go through CurrentFileSystem(). Never logs: callers keep their texts.
ReplaceResult ReplaceFileWhole(const std::filesystem::path& path, std::string_view bytes,
                               const ReplaceFileOptions& options = {});

// ReplaceFileWhole with a temporary of its own name and `mode` (before the umask is applied nothing
// else can read it), as a Win32 error number.
WinError ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0644);

}  // namespace winsim
