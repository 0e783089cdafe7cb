// Files only their owner (and the administrator account) can open: the stand-in for a protected
// access list that grants Administrators and LocalSystem alone. File calls go through
// winsim::CurrentFileSystem(). Stateless; safe from any thread.
#pragma once

#include <string>

#include "winsim/errors/win_error.h"

namespace winsim {

// ERROR_STOPPED_ON_SYMLINK: the path names a link, which is never followed or changed.
inline constexpr WinError kErrorStoppedOnSymlink = 681;

// Creates a new empty file with mode 0600; ERROR_FILE_EXISTS (80) when it exists.
WinError CreateOwnerOnlyFile(const std::string& path);
// Makes an existing regular file the process's own with mode 0600 and no extended access entries,
// and confirms it took effect. The
// file itself is changed, through a descriptor opened without following links: a symbolic link at
// the path, or a file with further hard links, is refused with kErrorStoppedOnSymlink and left as it
// is; another kind of file gives ERROR_ACCESS_DENIED.
WinError RestrictToOwner(const std::string& path);

}  // namespace winsim
