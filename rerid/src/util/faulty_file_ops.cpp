/*
 * Sits between a caller and a real FileOps. A call first asks the fault plan for a decision, then
 * returns the planned error or goes on to base_, and leaves a record in the log. One mutex guards
 * both plan and log but is not held during the real call, so calls from several threads can
 * overlap and their records may not follow the order in which they started.
 */
#include "util/faulty_file_ops.h"

#include <algorithm>

namespace rerid::util {

const char* file_call_name(FileCall call) {
  switch (call) {
    case FileCall::create_exclusive: return "create_exclusive";
    case FileCall::open: return "open";
    case FileCall::write: return "write";
    case FileCall::pwrite: return "pwrite";
    case FileCall::pread: return "pread";
    case FileCall::read_file: return "read_file";
    case FileCall::fsync: return "fsync";
    case FileCall::close: return "close";
    case FileCall::rename_replace: return "rename_replace";
    case FileCall::remove_file: return "remove_file";
    case FileCall::create_dir: return "create_dir";
    case FileCall::list_dir: return "list_dir";
    case FileCall::sync_dir: return "sync_dir";
    case FileCall::stat: return "stat";
    case FileCall::fstat: return "fstat";
    case FileCall::set_temporary: return "set_temporary";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "?";
}

void FaultyFileOps::fail(FileCall call, uint32_t nth, IoError error, std::string path_part, uint32_t times) {
  std::lock_guard lock(mu_);
  plan_.Fail(call, nth, std::move(error), std::move(path_part), times);
}

void FaultyFileOps::fail_errno(FileCall call, uint32_t nth, int e, std::string path_part, uint32_t times) {
  // Sync failures have their own errno conversion, so a planned fsync or sync_dir error is built
  // by that one.
  IoError error = call == FileCall::fsync || call == FileCall::sync_dir ? IoError::from_fsync_errno(e) : IoError::from_errno(e);
  // fail takes mu_ itself; locking here as well would deadlock, because the mutex is not
  // recursive.
  fail(call, nth, std::move(error), std::move(path_part), times);
}

void FaultyFileOps::fail_windows(FileCall call, uint32_t nth, uint32_t code, std::string path_part, uint32_t times) {
  fail(call, nth, IoError::from_windows_code(code), std::move(path_part), times);
}

void FaultyFileOps::short_write(uint32_t nth, size_t max_bytes) {
  std::lock_guard lock(mu_);
  // Registered for write alone. The calls built on the macro below, pwrite included, look only at
  // the decision's error and not at its byte limit.
  plan_.Short(FileCall::write, nth, max_bytes, {});
}

void FaultyFileOps::clear_faults() {
  std::lock_guard lock(mu_);
  // Drops the planned faults only; the log keeps its records.
  plan_.Clear();
}

std::vector<FileCallRecord> FaultyFileOps::calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  return log_;
}

size_t FaultyFileOps::count(FileCall call) const {
  std::lock_guard lock(mu_);
  // Counts failed calls too, planned or real.
  return std::count_if(log_.begin(), log_.end(), [call](const FileCallRecord& r) { return r.call == call; });
}

FaultyFileOps::Decision FaultyFileOps::decide(FileCall call, const std::string& path) {
  std::lock_guard lock(mu_);
  return plan_.Decide(call, path);
}

void FaultyFileOps::record(FileCallRecord r) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(r));
}

// Forms the whole body of a forwarding method, including its returns. base_call is pasted in as an
// expression and evaluated only when no error is planned, so a planned failure never touches the
// real file. The trailing underscores keep the locals apart from the method's parameters, which
// the arguments mention: a local named p would hide the path p in p.string().
#define RERID_FAULTY_CALL(kind, path_text, fd_value, base_call)         \
  do {                                                                  \
    std::string p_ = (path_text);                                       \
    auto d_ = decide(kind, p_);                                         \
    if (d_.error) {                                                     \
      record({kind, p_, fd_value, true, false});                        \
      return err(*d_.error);                                            \
    }                                                                   \
    auto r_ = base_call;                                                \
    record({kind, p_, fd_value, !r_.ok(), false});                      \
    return r_;                                                          \
  } while (0)

Result<int, IoError> FaultyFileOps::create_exclusive(const path& p) {
  // Calls that take a path are logged with fd -1, even this one and open, whose new descriptor is
  // only returned.
  RERID_FAULTY_CALL(FileCall::create_exclusive, p.string(), -1, base_.create_exclusive(p));
}
Result<int, IoError> FaultyFileOps::open(const path& p, OpenMode mode, OpenFlags flags) {
  RERID_FAULTY_CALL(FileCall::open, p.string(), -1, base_.open(p, mode, flags));
}
Result<size_t, IoError> FaultyFileOps::write(int fd, std::span<const uint8_t> data) {
  auto d = decide(FileCall::write, {});
  if (d.error) {
    record({FileCall::write, {}, fd, true, false});
    return err(*d.error);
  }
  // With a limit of 4, a 10-byte write passes on its first 4 bytes and the caller sees a short
  // count; a limit above the size changes nothing.
  if (d.maxBytes) data = data.first(std::min(data.size(), *d.maxBytes));
  // A limit of 0 reports success with 0 bytes without a real call. Empty data without a limit
  // still goes to base_.
  if (data.empty() && d.maxBytes) {
    record({FileCall::write, {}, fd, false, false});
    return size_t{0};
  }
  auto r = base_.write(fd, data);
  record({FileCall::write, {}, fd, !r.ok(), false});
  return r;
}
Result<size_t, IoError> FaultyFileOps::pwrite(int fd, std::span<const uint8_t> data, uint64_t offset) {
  // Descriptor calls have no path to match or log, so their records are told apart by fd.
  RERID_FAULTY_CALL(FileCall::pwrite, std::string(), fd, base_.pwrite(fd, data, offset));
}
Result<size_t, IoError> FaultyFileOps::pread(int fd, std::span<uint8_t> out, uint64_t offset) {
  RERID_FAULTY_CALL(FileCall::pread, std::string(), fd, base_.pread(fd, out, offset));
}
Result<std::vector<uint8_t>, IoError> FaultyFileOps::read_file(const path& p) {
  RERID_FAULTY_CALL(FileCall::read_file, p.string(), -1, base_.read_file(p));
}
Result<void, IoError> FaultyFileOps::fsync(int fd) { RERID_FAULTY_CALL(FileCall::fsync, std::string(), fd, base_.fsync(fd)); }
Result<void, IoError> FaultyFileOps::close(int fd) {
  // Not built on the macro, because the real close must run even when an error is planned.
  auto d = decide(FileCall::close, {});
  // A failed close still releases the descriptor, as on Linux.
  auto r = base_.close(fd);
  // The planned error replaces the real result. The descriptor is already closed by then, so a
  // caller must not close it again: its number may belong to another file.
  if (d.error) {
    record({FileCall::close, {}, fd, true, false});
    return err(*d.error);
  }
  record({FileCall::close, {}, fd, !r.ok(), false});
  return r;
}
Result<void, IoError> FaultyFileOps::rename_replace(const path& from, const path& to) {
  // Both names go into the matched and logged text, so a path_part can pick a rename by its source
  // or its target: "b.tmp -> b" is found by ".tmp" as well as by "> b".
  RERID_FAULTY_CALL(FileCall::rename_replace, from.string() + " -> " + to.string(), -1, base_.rename_replace(from, to));
}
Result<void, IoError> FaultyFileOps::remove_file(const path& p) {
  RERID_FAULTY_CALL(FileCall::remove_file, p.string(), -1, base_.remove_file(p));
}
Result<void, IoError> FaultyFileOps::create_dir(const path& p) {
  RERID_FAULTY_CALL(FileCall::create_dir, p.string(), -1, base_.create_dir(p));
}
Result<std::vector<DirEntry>, IoError> FaultyFileOps::list_dir(const path& p) {
  RERID_FAULTY_CALL(FileCall::list_dir, p.string(), -1, base_.list_dir(p));
}
Result<void, IoError> FaultyFileOps::sync_dir(const path& p) {
  RERID_FAULTY_CALL(FileCall::sync_dir, p.string(), -1, base_.sync_dir(p));
}
Result<FileStat, IoError> FaultyFileOps::stat(const path& p) { RERID_FAULTY_CALL(FileCall::stat, p.string(), -1, base_.stat(p)); }
Result<FileStat, IoError> FaultyFileOps::fstat(int fd) { RERID_FAULTY_CALL(FileCall::fstat, std::string(), fd, base_.fstat(fd)); }
Result<void, IoError> FaultyFileOps::set_temporary(int fd, bool temporary) {
  auto d = decide(FileCall::set_temporary, {});
  // Logged before the real call, so here the failed mark stands for a planned error only. The
  // requested value is kept in either case.
  record({FileCall::set_temporary, {}, fd, d.error.has_value(), temporary});
  if (d.error) return err(*d.error);
  return base_.set_temporary(fd, temporary);
}

#undef RERID_FAULTY_CALL

}  // namespace rerid::util
