/*
 * Translates Linux errno values to Win32 codes and Win32 codes to message texts through two
 * independent switches without shared state. A failed system call typically passes through both:
 * ENOENT becomes 2, and 2 becomes the sentence about the missing file. Each code the first switch
 * can return has a text in the second, and a new mapping needs a message case to keep it that way.
 * The message table also covers codes that no errno leads to, such as those for services and the
 * registry.
 */
#include "winsim/messages/system_error.h"

#include <cerrno>

namespace winsim {

// Takes the errno value as an argument and does not read errno itself, so the caller can save it
// before other calls overwrite it. Several values share one code, so the original errno cannot be
// recovered from the result.
std::uint32_t Win32ErrorFromErrno(int e) {
  switch (e) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    // ENOTDIR means that a component before the last is not a directory, so the path is reported
    // and not the file.
    case ENOTDIR: return kErrorPathNotFound;
    // A read-only file system is reported as access denied too, not as code 19 for write-protected
    // media.
    case EACCES: case EPERM: case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    // ETXTBSY comes from opening a running program for writing, which Windows also reports as a
    // sharing violation.
    case EBUSY: case ETXTBSY: return 32;  // ERROR_SHARING_VIOLATION
    case EEXIST: return 80;  // ERROR_FILE_EXISTS
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC: case EDQUOT: return 112;  // ERROR_DISK_FULL
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EIO: return 1117;          // ERROR_IO_DEVICE
    // From here on the codes are Winsock's, so file and socket errors can go through the same
    // function.
    case ETIMEDOUT: return 10060;   // WSAETIMEDOUT
    case ECONNREFUSED: return 10061;
    case ECONNRESET: return 10054;
    case ECONNABORTED: return 10053;
    case ENETUNREACH: return 10051;
    case EHOSTUNREACH: return 10065;
    case EADDRINUSE: return 10048;
    // Values without a case, EAGAIN for example, end here, so a failure is never turned into 0.
    default: return 31;             // ERROR_GEN_FAILURE
  }
}

// Looks the code up as a plain number, so it also accepts codes that did not come from
// Win32ErrorFromErrno.
std::wstring SystemMessageText(std::uint32_t code) {
  const wchar_t* text = nullptr;
  switch (code) {
    case 0: text = L"The operation completed successfully."; break;
    case 1: text = L"Incorrect function."; break;
    case 2: text = L"The system cannot find the file specified."; break;
    case 3: text = L"The system cannot find the path specified."; break;
    case 5: text = L"Access is denied."; break;
    case 6: text = L"The handle is invalid."; break;
    case 8: text = L"Not enough memory resources are available to process this command."; break;
    case 13: text = L"The data is invalid."; break;
    case 19: text = L"The media is write protected."; break;
    case 21: text = L"The device is not ready."; break;
    case 23: text = L"Data error (cyclic redundancy check)."; break;
    case 31: text = L"A device attached to the system is not functioning."; break;
    case 32: text = L"The process cannot access the file because it is being used by another process."; break;
    case 38: text = L"Reached the end of the file."; break;
    case 80: text = L"The file exists."; break;
    case 87: text = L"The parameter is incorrect."; break;
    case 112: text = L"There is not enough space on the disk."; break;
    case 122: text = L"The data area passed to a system call is too small."; break;
    case 183: text = L"Cannot create a file when that file already exists."; break;
    case 206: text = L"The filename or extension is too long."; break;
    case 234: text = L"More data is available."; break;
    case 258: text = L"The wait operation timed out."; break;
    // The text for this code is the symbolic name itself, and the tests expect it in that form.
    case 735: text = L"ERROR_ABANDONED_WAIT_0"; break;
    case 995: text = L"The I/O operation has been aborted because of either a thread exit or an application request."; break;
    case 997: text = L"Overlapped I/O operation is in progress."; break;
    // The adjacent literals join into one text without line breaks; the blank at the end of each
    // piece separates the words at the seam.
    case 1015:
      text = L"The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
             L"or the system's memory image of the file is corrupted, or the file could not be recovered because the "
             L"alternate copy or log was absent or corrupted.";
      break;
    case 1018: text = L"Illegal operation attempted on a registry key that has been marked for deletion."; break;
    case 1052: text = L"The requested control is not valid for this service."; break;
    case 1053: text = L"The service did not respond to the start or control request in a timely fashion."; break;
    case 1056: text = L"An instance of the service is already running."; break;
    case 1058:
      text = L"The service cannot be started, either because it is disabled or because it has no enabled devices "
             L"associated with it.";
      break;
    case 1060: text = L"The specified service does not exist as an installed service."; break;
    case 1061: text = L"The service cannot accept control messages at this time."; break;
    case 1062: text = L"The service has not been started."; break;
    case 1063: text = L"The service process could not connect to the service controller."; break;
    case 1067: text = L"The process terminated unexpectedly."; break;
    case 1072: text = L"The specified service has been marked for deletion."; break;
    case 1073: text = L"The specified service already exists."; break;
    case 1117: text = L"The request could not be performed because of an I/O device error."; break;
    case 1300: text = L"Not all privileges or groups referenced are assigned to the caller."; break;
    case 1460: text = L"This operation returned because the timeout period expired."; break;
    case 1627: text = L"Function failed during execution."; break;
    case 10048: text = L"Only one usage of each socket address (protocol/network address/port) is normally permitted."; break;
    case 10051: text = L"A socket operation was attempted to an unreachable network."; break;
    case 10053: text = L"An established connection was aborted by the software in your host machine."; break;
    case 10054: text = L"An existing connection was forcibly closed by the remote host."; break;
    case 10060:
      text = L"A connection attempt failed because the connected party did not properly respond after a period of "
             L"time, or established connection failed because connected host has failed to respond.";
      break;
    case 10061: text = L"No connection could be made because the target machine actively refused it."; break;
    case 10065: text = L"A socket operation was attempted to an unreachable host."; break;
    case 11001: text = L"No such host is known."; break;
    // Returns before the line ending is added, so an unknown code gives a truly empty string that
    // callers can test for.
    default: return {};
  }
  // Each case above has set `text`, which must not be null here. The line ending is added in this
  // one place, so the table entries must not carry their own: 5 gives "Access is denied." followed
  // by CR LF.
  return std::wstring(text) + L"\r\n";
}

}  // namespace winsim
