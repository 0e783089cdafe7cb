/*
 * Turns Linux errnos, Windows error codes and program-built messages into one IoError value and
 * renders it as text. An errno goes through two separate tables, one for the kind and one for the
 * Windows code, and they may disagree on purpose: EISDIR has the kind IsADirectory but code 5,
 * which the Windows table reads as PermissionDenied. A new errno therefore needs a look at both
 * tables. The builders fill a default-made error, and the text forms later choose their shape by
 * whether it was custom and which codes it holds.
 */
#include "primitives/io_error.h"

#include <cerrno>
#include <cstring>

#include "primitives/debug_text.h"
#include "winsim/messages/system_error.h"

namespace rerid::util {
namespace {

// Unlisted errnos, EIO among them, become Other. EWOULDBLOCK needs no case: on Linux it equals
// EAGAIN, and a second label with the same value would not compile.
IoErrorKind kind_from_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    default: return IoErrorKind::Other;
  }
}

// A full disk or quota reads as Windows words it ("There is not enough space on the disk."): the
// callers pick their reaction by that text, which Linux's own words lack. The errno stays.
std::string storage_full_text() {
  std::string text;
  // Line breaks are dropped because display() appends to this text on the same line: ENOSPC reads
  // "There is not enough space on the disk. (os error 28)". The cast keeps one byte per character,
  // which suits ASCII text.
  for (wchar_t c : winsim::SystemMessageText(112))
    if (c != L'\r' && c != L'\n') text.push_back(static_cast<char>(c));
  return text;
}

}  // namespace

// The cases come from the same list as the enum, so a new kind gets its name without an edit here.
// The return after the switch serves values outside the enum.
const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
#define RERID_IO_ERROR_KIND_NAME_(name) \
  case IoErrorKind::name: return #name;
    RERID_IO_ERROR_KINDS(RERID_IO_ERROR_KIND_NAME_)
#undef RERID_IO_ERROR_KIND_NAME_
  }
  return "Other";
}

// Not the inverse of windows_code_from_errno: that table gives 64 for ENETRESET and 17 for EXDEV,
// and both come back from here as Other.
IoErrorKind io_error_kind_from_windows_code(uint32_t code) {
  switch (code) {
    case 2:
    case 3: return IoErrorKind::NotFound;
    case 5: return IoErrorKind::PermissionDenied;
    case 80:
    case 183: return IoErrorKind::AlreadyExists;
    case 10061: return IoErrorKind::ConnectionRefused;
    case 10054: return IoErrorKind::ConnectionReset;
    case 10053: return IoErrorKind::ConnectionAborted;
    case 10057: return IoErrorKind::NotConnected;
    case 10048: return IoErrorKind::AddrInUse;
    case 10049: return IoErrorKind::AddrNotAvailable;
    case 109:
    case 232: return IoErrorKind::BrokenPipe;
    case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910:
    case 7012: case 7040: case 8014: case 8226: case 9705: case 10060: case 13805:
    case 15402: case 15403:
      return IoErrorKind::TimedOut;
    case 8:
    case 14: return IoErrorKind::OutOfMemory;
    case 112: return IoErrorKind::StorageFull;
    case 145: return IoErrorKind::DirectoryNotEmpty;
    case 87: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

// The cases here take precedence over the shared winsim mapping, which answers for the errnos not
// listed.
std::optional<uint32_t> windows_code_from_errno(int e) {
  switch (e) {
    // Network and directory errors that the shared table reports as a general failure.
    case EHOSTDOWN:
    case ENETRESET: return 64;  // ERROR_NETNAME_DELETED
    case ENOTCONN: return 10057;
    case EPIPE: return 109;  // ERROR_BROKEN_PIPE
    case EADDRNOTAVAIL: return 10049;
    case EISDIR: return 5;
    case ENOTEMPTY: return 145;  // ERROR_DIR_NOT_EMPTY
    case EXDEV: return 17;       // ERROR_NOT_SAME_DEVICE
    case 0:
    case EINTR: return std::nullopt;  // carried by the kind alone
    default: return winsim::Win32ErrorFromErrno(e);
  }
}

// Kind and code are looked up independently from the same errno; only the storage-full kind
// replaces the strerror text.
IoError IoError::from_errno(int e) {
  IoError err;
  err.kind_ = kind_from_errno(e);
  err.errno_ = e;
  err.windows_code_ = windows_code_from_errno(e);
  err.message_ = err.kind_ == IoErrorKind::StorageFull ? storage_full_text() : std::strerror(e);
  return err;
}

IoError IoError::from_fsync_errno(int e) {
  IoError err = from_errno(e);
  // Only the Windows code goes; kind Other, the errno and the message stay, so the text still
  // shows the EIO. Other errnos keep the code from_errno gave them.
  if (e == EIO) err.windows_code_.reset();
  return err;
}

// The errno stays 0, which makes display() fall back to the Windows code: code 5 reads "windows
// error 5 (os error 5)".
IoError IoError::from_windows_code(uint32_t code) {
  IoError err;
  err.kind_ = io_error_kind_from_windows_code(code);
  err.windows_code_ = code;
  err.message_ = err.kind_ == IoErrorKind::StorageFull ? storage_full_text() : "windows error " + std::to_string(code);
  return err;
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError err;
  err.kind_ = kind;
  err.message_ = std::move(message);
  // Without this flag display() would add "(os error 0)" to a message that has no system code.
  err.custom_ = true;
  return err;
}

// Works on a copy, so the original keeps its own path or lack of one; a path attached earlier is
// replaced in the copy.
IoError IoError::with_path(std::filesystem::path p) const {
  IoError err = *this;
  err.path_ = std::move(p);
  return err;
}

std::string IoError::display() const {
  std::string text = message_;
  if (!custom_) {
    // The errno wins when both codes are present, so ENOENT shows its Linux number 2; the Windows
    // code is used only when the errno is 0.
    int code = errno_ != 0 ? errno_ : static_cast<int>(windows_code_.value_or(0));
    text += " (os error " + std::to_string(code) + ")";
  }
  if (path_) text += " at path " + quote_text(display_path(*path_));
  return text;
}

// Both branches leave the brace open so that the path can be added inside it; the last line closes
// it. An error built from a Windows code shows "code: 0" beside its windows_code.
std::string IoError::debug() const {
  std::string text;
  if (custom_) {
    text = std::string("Custom { kind: ") + io_error_kind_name(kind_) + ", error: " + quote_text(message_);
  } else {
    text = "Os { code: " + std::to_string(errno_) + ", windows_code: " +
           (windows_code_ ? "Some(" + std::to_string(*windows_code_) + ")" : std::string("None")) +
           ", kind: " + io_error_kind_name(kind_) + ", message: " + quote_text(message_);
  }
  if (path_) text += ", path: " + quote_path(*path_);
  return text + " }";
}

}  // namespace rerid::util
