/*
 * Reads and replaces whole files so that processes sharing them never meet a half-written one.
 * ReplaceFileWhole prepares a complete temporary and renames it over the target, and
 * ReplaceFileAtomically turns its errno into a Win32 number. The rename alone does not protect a
 * read-modify-write cycle; for that the caller holds a FileLock from before the read until after
 * the replacement.
 */
#include "winsim/paths/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "winsim/files/file_system.h"

namespace winsim {
namespace {

WinError FromErrno(int err) {
  switch (err) {
    case ENOENT: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOSPC: return kErrorWriteFault;
    default: return kErrorWriteFault;
  }
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lockPath, Mode mode) {
  std::error_code ec;
  std::filesystem::create_directories(lockPath.parent_path(), ec);
  // An flock belongs to the open file, so a descriptor inherited across exec would keep the lock
  // alive; O_CLOEXEC prevents that.
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
  // Blocks until the lock is granted and starts again after a signal. On any other error fd_ stays
  // invalid, so callers must check held().
  while (::flock(fd.get(), op) != 0) {
    if (errno != EINTR) return;
  }
  fd_ = std::move(fd);
}

// The lock file stays on disk: if it were removed, two processes could hold locks on different
// files of the same name.
FileLock::~FileLock() = default;

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  FileSystem& files = CurrentFileSystem();
  UniqueFd file;
  if (files.Open(path, {.access = FileAccess::read}, &file) != 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t done = 0;
    // Reading at out.size() continues after a short read; only a read of zero bytes ends the file.
    if (files.ReadAt(file.get(), buf, sizeof buf, out.size(), &done) != 0) return std::nullopt;
    if (done == 0) return out;
    out.append(buf, done);
  }
}

ReplaceResult ReplaceFileWhole(const std::filesystem::path& path, std::string_view bytes,
                               const ReplaceFileOptions& options) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  FileSystem& files = CurrentFileSystem();
  std::filesystem::path tmp = options.temp;
  bool exclusive = options.exclusive;
  if (tmp.empty()) {
    std::random_device rd;
    // Extending the target's own name keeps the temporary in the same folder, as a rename cannot
    // cross file systems.
    tmp = path;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
    exclusive = true;
  }
  UniqueFd file;
  const OpenOptions create{
      .access = FileAccess::write, .create = true, .exclusive = exclusive, .truncate = !exclusive, .mode = options.mode};
  int err = files.Open(tmp, create, &file);
  // Nothing is unlinked here, because a file already present under that name was not made by this
  // call.
  if (err != 0) return {ReplaceStep::kOpen, err};
  auto fail = [&](ReplaceStep step, int error) {
    (void)file.Close();
    files.Unlink(tmp);
    return ReplaceResult{step, error};
  };
  // The creation mode is filtered by the umask; set it exactly.
  if ((err = files.SetMode(file.get(), options.mode)) != 0) return fail(ReplaceStep::kWrite, err);
  if (options.owner) (void)files.SetOwner(file.get(), options.owner->first, options.owner->second);
  if ((err = WriteAll(files, file.get(), bytes.data(), bytes.size())) != 0) return fail(ReplaceStep::kWrite, err);
  // The data must be on disk before the rename, or a crash could leave the new name on incomplete
  // content.
  if ((err = files.Sync(file.get())) != 0) return fail(ReplaceStep::kSync, err);
  if ((err = file.Close()) != 0) return fail(ReplaceStep::kSync, err);
  if (options.beforeRename) options.beforeRename();
  if ((err = files.Rename(tmp, path)) != 0) return fail(ReplaceStep::kRename, err);
  // The rename itself reaches the disk with its folder.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir;
  // The new content is already in place, so a failed folder flush is not reported.
  if (files.Open(folder, {.access = FileAccess::read}, &dir) == 0) files.Sync(dir.get());
  return {};
}

WinError ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const ReplaceResult result = ReplaceFileWhole(path, bytes, {.mode = mode});
  return result.ok() ? kErrorSuccess : FromErrno(result.error);
}

}  // namespace winsim
