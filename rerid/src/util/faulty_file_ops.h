// FaultyFileOps: a FileOps for tests that passes calls to a real one, logs every call, and fails
// chosen calls: the Nth call of a kind (optionally only for paths containing a text) fails with a
// chosen errno or Windows code, or a write accepts fewer bytes than asked. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/file_ops.h"
#include "winsim/files/fault_plan.h"

namespace rerid::util {

enum class FileCall : uint8_t {
  create_exclusive,
  open,
  write,
  pwrite,
  pread,
  read_file,
  fsync,
  close,
  rename_replace,
  remove_file,
  create_dir,
  list_dir,
  sync_dir,
  stat,
  fstat,
  set_temporary,
};

const char* file_call_name(FileCall call);

struct FileCallRecord {
  FileCall call;
  std::string path;  // the path, or the `from` path of a rename; empty for descriptor calls
  int fd = -1;
  bool failed = false;
  bool flag = false;  // set_temporary's value
};

class FaultyFileOps final : public FileOps {
 public:
  explicit FaultyFileOps(FileOps& base = default_file_ops()) : base_(base) {}

  // The nth (1-based) later call of `call` whose path contains `path_part` fails with `error`.
  // `times` consecutive matching calls fail from there (0 = every one).
  void fail(FileCall call, uint32_t nth, IoError error, std::string path_part = {}, uint32_t times = 1);
  void fail_errno(FileCall call, uint32_t nth, int e, std::string path_part = {}, uint32_t times = 1);
  void fail_windows(FileCall call, uint32_t nth, uint32_t code, std::string path_part = {}, uint32_t times = 1);
  // The nth later write call writes at most `max_bytes` bytes (0 makes it write nothing).
  void short_write(uint32_t nth, size_t max_bytes);
  void clear_faults();

  std::vector<FileCallRecord> calls() const;
  size_t count(FileCall call) const;

  Result<int, IoError> create_exclusive(const path& p) override;
  Result<int, IoError> open(const path& p, OpenMode mode, OpenFlags flags) override;
  Result<size_t, IoError> write(int fd, std::span<const uint8_t> data) override;
  Result<size_t, IoError> pwrite(int fd, std::span<const uint8_t> data, uint64_t offset) override;
  Result<size_t, IoError> pread(int fd, std::span<uint8_t> out, uint64_t offset) override;
  Result<std::vector<uint8_t>, IoError> read_file(const path& p) override;
  Result<void, IoError> fsync(int fd) override;
  Result<void, IoError> close(int fd) override;
  Result<void, IoError> rename_replace(const path& from, const path& to) override;
  Result<void, IoError> remove_file(const path& p) override;
  Result<void, IoError> create_dir(const path& p) override;
  Result<std::vector<DirEntry>, IoError> list_dir(const path& p) override;
  Result<void, IoError> sync_dir(const path& p) override;
  Result<FileStat, IoError> stat(const path& p) override;
  Result<FileStat, IoError> fstat(int fd) override;
  Result<void, IoError> set_temporary(int fd, bool temporary) override;

 private:
  using Decision = winsim::FaultPlan<FileCall, IoError>::Decision;
  Decision decide(FileCall call, const std::string& path);
  void record(FileCallRecord r);

  FileOps& base_;
  mutable std::mutex mu_;
  winsim::FaultPlan<FileCall, IoError> plan_;
  std::vector<FileCallRecord> log_;
};

}  // namespace rerid::util
