/*
 * Holds one directory descriptor and does its file work relative to it with plain system calls, so
 * callers pass bare entry names. Open stores the descriptor; creation, listing and removal check
 * it first and report EBADF when there is none.
 */
#include "winsim/crash/dump_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace winsim::crash {
namespace {

// The kernel's record of one entry, as getdents64 fills it.
struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool DumpFolder::Open(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  folder_.reset(fd);
  return true;
}

int DumpFolder::CreateNew(const char* name) const {
  if (!folder_.valid()) return -EBADF;
  int fd;
  do {
    fd = ::openat(folder_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  // Negated so that it cannot be mistaken for a descriptor: EEXIST (17) comes back as -17.
  if (fd < 0) return -errno;
  (void)::fchmod(fd, 0600);  // exact, whatever the umask
  return fd;
}

int DumpFolder::ForEachFile(Visitor visit, void* context) {
  if (!folder_.valid()) return EBADF;
  // The descriptor keeps its read position between calls; without the rewind a second listing
  // would start at the end.
  if (::lseek(folder_.get(), 0, SEEK_SET) < 0) return errno;
  for (;;) {
    long n = ::syscall(SYS_getdents64, folder_.get(), entries_, sizeof entries_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries_ + at);
      // Records vary in length. Stepping before the filters lets their continue move on to the
      // next record.
      at += entry->reclen;
      if (IsDotOrDotDot(entry->name) || entry->type == DT_DIR) continue;
      // Some file systems report no type, and a link needs its target's; flag 0 makes fstatat
      // follow links.
      if (entry->type == DT_UNKNOWN || entry->type == DT_LNK) {
        struct stat st;
        if (::fstatat(folder_.get(), entry->name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
      }
      visit(entry->name, context);
    }
  }
}

int DumpFolder::Remove(const char* name) const {
  if (!folder_.valid()) return EBADF;
  return ::unlinkat(folder_.get(), name, 0) == 0 ? 0 : errno;
}

}  // namespace winsim::crash
