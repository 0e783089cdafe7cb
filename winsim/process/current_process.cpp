/*
 * Answers the process id and raises the calling thread's priority through its nice value.
 */
#include "winsim/process/current_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "winsim/messages/system_error.h"

namespace winsim {

std::uintptr_t GetCurrentProcessId() { return static_cast<std::uintptr_t>(::getpid()); }

WinError RaiseCurrentThreadPriority() {
  id_t thread = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so only an errno cleared beforehand can tell it from a failure.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, thread);
  if (nice == -1 && errno != 0) return Win32ErrorFromErrno(errno);
  // A lower nice value means a higher priority: 0 becomes -2.
  if (::setpriority(PRIO_PROCESS, thread, nice - 2) == 0) return kErrorSuccess;
  if (errno == EACCES || errno == EPERM) return kErrorSuccess;
  return Win32ErrorFromErrno(errno);
}

}  // namespace winsim
