/*
 * Keeps Windows file attributes as decimal text in an extended attribute of the host file. Both
 * public functions first go through ResolveFile, which turns the name into a host path, rejects
 * objects that are not files and finds out whether the path is a folder. The directory bit is
 * never stored; reading derives it from the host's file type.
 */
#include "winsim/storage/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "winsim/messages/system_error.h"
#include "winsim/storage/object_namespace.h"

namespace winsim {
namespace {

constexpr const char* kAttributeName = "user.winsim.attributes";

WinError ResolveFile(std::wstring_view name, std::string* host, bool* directory) {
  storage::ResolvedObject object;
  if (WinError e = storage::ResolveObject(name, &object); e != kErrorSuccess) return e;
  if (object.kind != storage::ObjectKind::file) return kErrorInvalidFunction;
  *host = object.hostPath.string();
  struct stat st {};
  // lstat does not follow a symbolic link, which matches the lsetxattr and lgetxattr calls made on
  // the same path.
  if (::lstat(host->c_str(), &st) != 0) return errno == ENOENT ? kErrorFileNotFound : Win32ErrorFromErrno(errno);
  *directory = S_ISDIR(st.st_mode);
  return kErrorSuccess;
}

}  // namespace

WinError SetFileAttributesW(std::wstring_view name, std::uint32_t attributes) {
  std::string host;
  bool directory = false;
  if (WinError e = ResolveFile(name, &host, &directory); e != kErrorSuccess) return e;
  attributes &= ~kFileAttributeDirectory;
  if (attributes == 0) attributes = kFileAttributeNormal;
  const std::string text = std::to_string(attributes);
  if (::lsetxattr(host.c_str(), kAttributeName, text.data(), text.size(), 0) != 0) return Win32ErrorFromErrno(errno);
  return kErrorSuccess;
}

std::uint32_t GetFileAttributesW(std::wstring_view name, WinError* error) {
  std::string host;
  bool directory = false;
  WinError e = ResolveFile(name, &host, &directory);
  if (error) *error = e;
  if (e != kErrorSuccess) return kInvalidFileAttributes;
  // The largest 32-bit value has 10 digits, so it fits. Reading one byte less than the array keeps
  // a terminating zero for sscanf.
  char text[16] = {};
  const ssize_t n = ::lgetxattr(host.c_str(), kAttributeName, text, sizeof text - 1);
  std::uint32_t attributes = kFileAttributeNormal;
  if (n > 0) {
    unsigned long value = 0;
    if (std::sscanf(text, "%lu", &value) == 1) attributes = static_cast<std::uint32_t>(value);
  }
  // NORMAL is only valid alone, so it gives way to DIRECTORY: a folder without a stored value
  // gives 0x10, not 0x90.
  if (directory) attributes = (attributes & ~kFileAttributeNormal) | kFileAttributeDirectory;
  return attributes;
}

}  // namespace winsim
