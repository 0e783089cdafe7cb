// Files only their owner (and the administrator account) can open: the stand-in for a protected
// access list that grants Administrators and LocalSystem alone. Stateless; safe from any thread.
#pragma once

#include <string>

#include "winsim/errors/win_error.h"

namespace winsim {

// Creates a new empty file with mode 0600; ERROR_FILE_EXISTS (80) when it exists.
WinError CreateOwnerOnlyFile(const std::string& path);
// Sets mode 0600 on an existing file and confirms it took effect.
WinError RestrictToOwner(const std::string& path);

}  // namespace winsim
