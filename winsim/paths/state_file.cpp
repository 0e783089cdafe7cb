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
  UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
  while (::flock(fd.get(), op) != 0) {
    if (errno != EINTR) return;
  }
  fd_ = std::move(fd);
}

FileLock::~FileLock() = default;

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

WinError ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  FileSystem& files = CurrentFileSystem();
  std::random_device rd;
  std::filesystem::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
  UniqueFd file;
  int err = files.Open(tmp, {.access = FileAccess::write, .create = true, .exclusive = true, .mode = mode}, &file);
  if (err != 0) return FromErrno(err);
  if ((err = files.SetMode(file.get(), mode)) == 0 && (err = WriteAll(files, file.get(), bytes.data(), bytes.size())) == 0)
    err = files.Sync(file.get());
  const int closed = file.Close();
  if (err == 0) err = closed;
  if (err == 0) err = files.Rename(tmp, path);
  if (err != 0) {
    files.Unlink(tmp);
    return FromErrno(err);
  }
  // The rename itself reaches the disk with its folder.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir;
  if (files.Open(folder, {.access = FileAccess::read}, &dir) == 0) files.Sync(dir.get());
  return kErrorSuccess;
}

}  // namespace winsim
