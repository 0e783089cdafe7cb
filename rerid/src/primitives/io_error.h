// IoError: an operating-system I/O failure as the chunk store sees it: a kind, the Linux errno
// when it came from a Linux call, the Windows error code that the transient-error tables read,
// a message, and optionally the path it concerns. Plain copyable value; thread-safe to read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "primitives/error_value.h"

namespace rerid::util {

// The kinds of an I/O error; the debug form names them as they stand here.
#define RERID_IO_ERROR_KINDS(X)                                                                 \
  X(NotFound) X(PermissionDenied) X(ConnectionRefused) X(ConnectionReset) X(ConnectionAborted)  \
  X(NotConnected) X(AddrInUse) X(AddrNotAvailable) X(BrokenPipe) X(AlreadyExists) X(WouldBlock) \
  X(InvalidInput) X(InvalidData) X(TimedOut) X(WriteZero) X(Interrupted) X(Unsupported)         \
  X(UnexpectedEof) X(OutOfMemory) X(IsADirectory) X(NotADirectory) X(DirectoryNotEmpty)         \
  X(StorageFull) X(Other)

enum class IoErrorKind : uint8_t {
#define RERID_IO_ERROR_KIND_(kind) kind,
  RERID_IO_ERROR_KINDS(RERID_IO_ERROR_KIND_)
#undef RERID_IO_ERROR_KIND_
};

const char* io_error_kind_name(IoErrorKind kind);

class IoError final : public ErrorValue {
 public:
  // From a Linux call's errno: kind and Windows code follow the errno. The message is strerror's,
  // except for ENOSPC and EDQUOT: "There is not enough space on the disk." as Windows says it.
  static IoError from_errno(int e);
  // From an fsync/fdatasync errno. EIO here means written pages may be lost, so unlike EIO from
  // other calls it carries no Windows code and is never treated as transient.
  static IoError from_fsync_errno(int e);
  // From a Windows error code (used by stand-ins and tests): kind derived from the code.
  static IoError from_windows_code(uint32_t code);
  // An error built by the program: a kind and a message, no system code.
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const { return kind_; }
  // Linux errno, 0 when the error did not come from a Linux call.
  int os_errno() const { return errno_; }
  // The Windows error code the error stands for, when it has one.
  std::optional<uint32_t> windows_code() const { return windows_code_; }
  const std::string& message() const { return message_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The same error with a path attached (the path shows in display and debug forms).
  IoError with_path(std::filesystem::path p) const;

  bool is_not_found() const { return kind_ == IoErrorKind::NotFound; }

  // "<message> (os error <n>)" for system errors, the message alone for custom ones; with a
  // path attached, " at path \"<path>\"" follows.
  std::string display() const override;
  std::string debug() const override;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int errno_ = 0;
  std::optional<uint32_t> windows_code_;
  std::string message_;
  std::optional<std::filesystem::path> path_;
  bool custom_ = false;
};

// The kind an error with this Windows code has (2 and 3 are NotFound; the network codes map to
// the connection kinds; the time-out codes to TimedOut).
IoErrorKind io_error_kind_from_windows_code(uint32_t code);
// The Windows code a Linux errno stands for, when there is a fitting one.
std::optional<uint32_t> windows_code_from_errno(int e);

}  // namespace rerid::util
