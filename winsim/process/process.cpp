/*
 * Maps priority classes to nice values and reads or changes the working directory through Linux
 * calls, converting paths between UTF-8 and wide text and turning a failure into a Windows error
 * or an empty string.
 */
#include "winsim/process/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "winsim/text/utf.h"

namespace winsim {

WinError SetPriorityClass(std::uint32_t priorityClass) {
  int nice = 0;
  switch (priorityClass) {
    case kNormalPriorityClass: nice = 0; break;
    case kBelowNormalPriorityClass: nice = 5; break;
    case kIdlePriorityClass: nice = 19; break;
    default: return kErrorInvalidParameter;
  }
  return ::setpriority(PRIO_PROCESS, 0, nice) == 0 ? kErrorSuccess : kErrorAccessDenied;
}

std::wstring GetCurrentDirectory(std::size_t maxChars) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return L"";
  try {
    std::wstring dir = Utf8ToWide(buf);
    // The strict comparison leaves room for a terminator: with 260, a path of 259 characters is
    // returned and one of 260 gives the empty string.
    return dir.size() < maxChars ? dir : L"";
  } catch (const std::exception&) {
    return L"";
  }
}

WinError SetCurrentDirectory(const std::wstring& path) {
  std::string narrow;
  try {
    narrow = WideToUtf8(path);
  } catch (const std::exception&) {
    return kErrorInvalidName;
  }
  if (::chdir(narrow.c_str()) == 0) return kErrorSuccess;
  return errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound : kErrorAccessDenied;
}

}  // namespace winsim
