/*
 * Wraps a base file system so that tests can make chosen calls fail, fall short or kill the
 * process, and can read back what was called. A call finds its path, asks Decide for a verdict,
 * reaches the base if no fault stops it, and ends in Record, which logs the result and returns it.
 * Descriptor calls get their path from open_, which Open fills and Close empties. One mutex guards
 * the plans, the log and that map, but it is taken anew for each step and is not held during the
 * base's work, so slow calls on several threads can overlap.
 */
#include "winsim/files/faulty_file_system.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace winsim {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new FileCall without a name. A value outside the enum gives "?".
const char* FileCallName(FileCall call) {
  switch (call) {
    case FileCall::open: return "open";
    case FileCall::readAt: return "readAt";
    case FileCall::write: return "write";
    case FileCall::writeAt: return "writeAt";
    case FileCall::seek: return "seek";
    case FileCall::truncate: return "truncate";
    case FileCall::sync: return "sync";
    case FileCall::setMode: return "setMode";
    case FileCall::setOwner: return "setOwner";
    case FileCall::stat: return "stat";
    case FileCall::statOpen: return "statOpen";
    case FileCall::rename: return "rename";
    case FileCall::unlink: return "unlink";
    case FileCall::close: return "close";
  }
  return "?";
}

// Open hands out descriptors that close through this object, so one that outlives it would call
// into freed memory later, far from the cause. Each leaked descriptor is printed with its path
// before the abort, to show which one was left open.
FaultyFileSystem::~FaultyFileSystem() {
  std::lock_guard<std::mutex> guard(lock_);
  if (open_.empty()) return;
  for (const auto& [fd, path] : open_)
    std::fprintf(stderr, "FaultyFileSystem destroyed while descriptor %d (%s) is open\n", fd, path.c_str());
  std::abort();
}

void FaultyFileSystem::Fail(FileCall call, std::uint32_t nth, int error, std::string pathPart, std::uint32_t times) {
  std::lock_guard<std::mutex> guard(lock_);
  plan_.Fail(call, nth, error, std::move(pathPart), times);
}

void FaultyFileSystem::ShortWrite(FileCall call, std::uint32_t nth, std::size_t maxBytes, std::string pathPart) {
  std::lock_guard<std::mutex> guard(lock_);
  plan_.Short(call, nth, maxBytes, std::move(pathPart));
}

void FaultyFileSystem::ShortRead(std::uint32_t nth, std::size_t maxBytes, std::string pathPart) {
  std::lock_guard<std::mutex> guard(lock_);
  plan_.Short(FileCall::readAt, nth, maxBytes, std::move(pathPart));
}

void FaultyFileSystem::FailAfterPartialRead(std::uint32_t nth, std::size_t maxBytes, int error, std::string pathPart) {
  std::lock_guard<std::mutex> guard(lock_);
  // Every fault counts each matching call, so the failure's nth is the call after the short one.
  plan_.Short(FileCall::readAt, nth, maxBytes, pathPart);
  // With nth 2, the short fault lets one matching read pass and the failure lets two pass: read 1
  // is whole, read 2 is short and read 3 fails. Both faults are added under one lock, so no read
  // on another thread can be counted by the first and missed by the second.
  plan_.Fail(FileCall::readAt, nth + 1, error, std::move(pathPart), 1);
}

void FaultyFileSystem::KillAt(FileCall call, std::uint32_t nth, std::string pathPart) {
  std::lock_guard<std::mutex> guard(lock_);
  // The signal number only makes the stored error non-empty, which is what Decide tests for. Kills
  // live in a plan of their own, so an ordinary fault due on the same call cannot win over them.
  kills_.Fail(call, nth, SIGKILL, std::move(pathPart), 1);
}

// Drops the pending faults and kills but keeps the call log, so Calls and Count still cover
// everything since construction.
void FaultyFileSystem::ClearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  plan_.Clear();
  kills_.Clear();
}

std::vector<FileCallRecord> FaultyFileSystem::Calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

// Counts calls that an injected fault stopped as well as those that reached the base.
std::size_t FaultyFileSystem::Count(FileCall call) const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [call](const FileCallRecord& r) { return r.call == call; }));
}

// Kills are decided first, so a call that ends the process is neither passed on nor recorded.
// Otherwise both plans count the call. An error of 0 in the result means that no failure is due,
// though maxBytes may still limit the call.
FaultyFileSystem::Decision FaultyFileSystem::Decide(FileCall call, const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  if (kills_.Decide(call, path).error) ::kill(::getpid(), SIGKILL);
  const auto d = plan_.Decide(call, path);
  return {d.error.value_or(0), d.maxBytes};
}

// A descriptor that was not opened here gives an empty path, which only faults without a path text
// can match. The path is returned as a copy because another thread may erase the entry once the
// lock is gone.
std::string FaultyFileSystem::PathOf(int fd) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = open_.find(fd);
  return it == open_.end() ? std::string() : it->second;
}

// Returns the error it was given, so callers can log and return in one statement. The base call is
// evaluated as an argument, before the lock is taken, so the log follows the order in which calls
// finish, not the order in which they began.
int FaultyFileSystem::Record(FileCall call, std::string path, int fd, int error) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back({call, std::move(path), fd, error});
  return error;
}

// A path call: decided on `path`, recorded, passed on when no fault hits it.
#define WINSIM_FAULTY_PATH_CALL(kind, path_text, base_call) \
  do {                                                      \
    std::string p_ = (path_text);                           \
    Decision d_ = Decide(kind, p_);                         \
    if (d_.error != 0) return Record(kind, p_, -1, d_.error); \
    return Record(kind, p_, -1, base_call);                 \
  } while (0)

// A descriptor call: decided on the path the descriptor was opened with.
#define WINSIM_FAULTY_FD_CALL(kind, fd, base_call)            \
  do {                                                        \
    std::string p_ = PathOf(fd);                              \
    Decision d_ = Decide(kind, p_);                           \
    if (d_.error != 0) return Record(kind, p_, fd, d_.error); \
    return Record(kind, p_, fd, base_call);                   \
  } while (0)

int FaultyFileSystem::Open(const std::string& path, const OpenOptions& options, UniqueFd* file) {
  Decision d = Decide(FileCall::open, path);
  if (d.error != 0) return Record(FileCall::open, path, -1, d.error);
  UniqueFd opened;
  int error = base_.Open(path, options, &opened);
  if (error == 0) {
    {
      // The lock ends with this block, before the reset below: lock_ is not recursive, and a reset
      // that closes a descriptor through this object would take it again in Close.
      std::lock_guard<std::mutex> guard(lock_);
      open_[opened.get()] = path;
    }
    // The base's descriptor, closed from now on through this object.
    file->reset(opened.release(), this);
  }
  return Record(FileCall::open, path, file->get(), error);
}

template <typename Pass>
int FaultyFileSystem::BytesCall(FileCall call, int fd, std::size_t size, std::size_t* done, Pass pass) {
  // An injected error returns without touching *done, so callers must look at the error first.
  std::string path = PathOf(fd);
  Decision d = Decide(call, path);
  if (d.error != 0) return Record(call, path, fd, d.error);
  if (d.maxBytes) {
    // A limit can only shrink the request: with a limit of 100, a call for 4096 bytes passes on
    // 100 and a call for 10 stays at 10. The fault is used up in both cases.
    size = std::min(size, *d.maxBytes);
    if (size == 0) {
      *done = 0;
      // A limit of 0 is answered here without asking the base, so the result is success with
      // nothing moved.
      return Record(call, path, fd, 0);
    }
  }
  return Record(call, path, fd, pass(size));
}

int FaultyFileSystem::ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t* done) {
  return BytesCall(FileCall::readAt, fd, size, done,
                   [&](std::size_t n) { return base_.ReadAt(fd, buffer, n, offset, done); });
}

int FaultyFileSystem::Write(int fd, const void* data, std::size_t size, std::size_t* done) {
  return BytesCall(FileCall::write, fd, size, done, [&](std::size_t n) { return base_.Write(fd, data, n, done); });
}

int FaultyFileSystem::WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t* done) {
  return BytesCall(FileCall::writeAt, fd, size, done,
                   [&](std::size_t n) { return base_.WriteAt(fd, data, n, offset, done); });
}

int FaultyFileSystem::Seek(int fd, std::int64_t offset, SeekFrom from, std::uint64_t* position) {
  WINSIM_FAULTY_FD_CALL(FileCall::seek, fd, base_.Seek(fd, offset, from, position));
}

int FaultyFileSystem::Truncate(int fd, std::uint64_t size) {
  WINSIM_FAULTY_FD_CALL(FileCall::truncate, fd, base_.Truncate(fd, size));
}

int FaultyFileSystem::Sync(int fd) { WINSIM_FAULTY_FD_CALL(FileCall::sync, fd, base_.Sync(fd)); }

int FaultyFileSystem::SetMode(int fd, std::uint32_t mode) {
  WINSIM_FAULTY_FD_CALL(FileCall::setMode, fd, base_.SetMode(fd, mode));
}

int FaultyFileSystem::SetOwner(int fd, std::uint32_t owner, std::uint32_t group) {
  WINSIM_FAULTY_FD_CALL(FileCall::setOwner, fd, base_.SetOwner(fd, owner, group));
}

int FaultyFileSystem::Stat(const std::string& path, FileStatus* status) {
  WINSIM_FAULTY_PATH_CALL(FileCall::stat, path, base_.Stat(path, status));
}

int FaultyFileSystem::StatOpen(int fd, FileStatus* status) {
  WINSIM_FAULTY_FD_CALL(FileCall::statOpen, fd, base_.StatOpen(fd, status));
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  // Faults are matched against the joined text, so a path text can hit either name: ".tmp" matches
  // "a.tmp -> a".
  WINSIM_FAULTY_PATH_CALL(FileCall::rename, from + " -> " + to, base_.Rename(from, to));
}

int FaultyFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  // Shares its kind with Rename, so a fault set on rename counts calls of both methods together.
  WINSIM_FAULTY_PATH_CALL(FileCall::rename, from + " -> " + to, base_.RenameNoReplace(from, to));
}

int FaultyFileSystem::Unlink(const std::string& path) {
  WINSIM_FAULTY_PATH_CALL(FileCall::unlink, path, base_.Unlink(path));
}

int FaultyFileSystem::Close(int fd) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The entry goes before the base closes the descriptor. Once closed, the number can be given
    // at once to an Open on another thread, and erasing afterwards would remove that new entry.
    auto it = open_.find(fd);
    if (it != open_.end()) {
      path = std::move(it->second);
      open_.erase(it);
    }
  }
  Decision d = Decide(FileCall::close, path);
  // A failed close still releases the descriptor, as on Linux.
  int error = base_.Close(fd);
  // An injected error takes precedence over whatever the real close returned.
  return Record(FileCall::close, path, fd, d.error != 0 ? d.error : error);
}

#undef WINSIM_FAULTY_PATH_CALL
#undef WINSIM_FAULTY_FD_CALL

}  // namespace winsim
