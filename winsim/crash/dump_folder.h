// DumpFolder: the folder the crash path writes dumps into, opened before any crash so that the
// listing, creation and removal of its files need no path building, no allocation and no lock. Open
// from normal code; every other call is async-signal-safe and for one thread at a time (the listing
// uses a buffer inside the object). Owned by the crash handler for the life of the process.
#pragma once

#include <cstddef>

#include "winsim/files/unique_fd.h"

namespace winsim::crash {

class DumpFolder {
 public:
  // Opens the folder `path`. False (with errno) when it cannot be opened; the calls below then fail.
  bool Open(const char* path);
  bool valid() const { return folder_.valid(); }

  // Creates the file `name` in the folder, never reusing a name that exists (a link included),
  // readable and writable by its owner only. The descriptor, or -errno.
  int CreateNew(const char* name) const;
  // Calls `visit` with the name of every entry that is not a folder (a link is judged by its target,
  // a dangling one is left out); 0, or the errno of a failed listing.
  using Visitor = void (*)(const char* name, void* context);
  int ForEachFile(Visitor visit, void* context);
  // 0 or the errno of the removal.
  int Remove(const char* name) const;

 private:
  UniqueFd folder_;
  alignas(8) char entries_[8192];
};

}  // namespace winsim::crash
