#include "winsim/acl/owner_only_file.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"

namespace winsim {

WinError CreateOwnerOnlyFile(const std::string& path) {
  FileSystem& files = CurrentFileSystem();
  UniqueFd file;
  const OpenOptions options{
      .access = FileAccess::readWrite, .create = true, .exclusive = true, .mode = 0600};
  if (int error = files.Open(path, options, &file); error != 0)
    return error == EEXIST ? 80 : Win32ErrorFromErrno(error);
  // The process umask cannot widen 0600, but make the mode exact whatever it is.
  return Win32ErrorFromErrno(files.SetMode(file.get(), 0600));
}

WinError RestrictToOwner(const std::string& path) {
  FileSystem& files = CurrentFileSystem();
  UniqueFd file;
  // Not blocking: a FIFO planted at the path must not hang the open.
  const OpenOptions options{.access = FileAccess::read, .noFollow = true, .nonBlocking = true};
  if (int error = files.Open(path, options, &file); error != 0)
    return error == ELOOP ? kErrorStoppedOnSymlink : Win32ErrorFromErrno(error);
  FileStatus status;
  if (int error = files.StatOpen(file.get(), &status); error != 0) return Win32ErrorFromErrno(error);
  if (status.kind != FileKind::regular) return kErrorAccessDenied;
  // Another name of the same file may lie anywhere on the volume: changing it would change that one.
  if (status.links > 1) return kErrorStoppedOnSymlink;
  const std::uint32_t owner = ::geteuid();
  if (status.owner != owner) {
    constexpr std::uint32_t kSameGroup = static_cast<std::uint32_t>(-1);  // the mode leaves the group out
    if (int error = files.SetOwner(file.get(), owner, kSameGroup); error != 0) return Win32ErrorFromErrno(error);
  }
  if (int error = files.SetMode(file.get(), 0600); error != 0) return Win32ErrorFromErrno(error);
  // Extended access entries would still grant others what the mode leaves out.
  if (::fremovexattr(file.get(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
    return Win32ErrorFromErrno(errno);
  if (int error = files.StatOpen(file.get(), &status); error != 0) return Win32ErrorFromErrno(error);
  return status.mode == 0600 && status.owner == owner ? kErrorSuccess : kErrorAccessDenied;
}

}  // namespace winsim
