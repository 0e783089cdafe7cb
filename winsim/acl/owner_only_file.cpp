#include "winsim/acl/owner_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "winsim/messages/system_error.h"

namespace winsim {

WinError CreateOwnerOnlyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 80 : Win32ErrorFromErrno(errno);
  // The process umask cannot widen 0600, but make the mode exact whatever it is.
  const WinError result = fchmod(fd, 0600) == 0 ? kErrorSuccess : Win32ErrorFromErrno(errno);
  close(fd);
  return result;
}

WinError RestrictToOwner(const std::string& path) {
  if (chmod(path.c_str(), 0600) != 0) return Win32ErrorFromErrno(errno);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return Win32ErrorFromErrno(errno);
  return (status.st_mode & 0777) == 0600 ? kErrorSuccess : kErrorAccessDenied;
}

}  // namespace winsim
