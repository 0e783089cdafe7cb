// FaultyFileSystem: a FileSystem for tests that passes calls to a real one, records every call and
// fails chosen ones: the Nth call of a kind (optionally only on paths containing a text), or every
// such call, with a chosen errno; or a write or read that moves fewer bytes than asked, or a read
// error after a partial read; or the process dies at a chosen call. Descriptor calls match the path
// their descriptor was opened with here. Thread-safe; never for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "winsim/files/fault_plan.h"
#include "winsim/files/file_system.h"

namespace winsim {

enum class FileCall : std::uint8_t {
  open,
  readAt,
  write,
  writeAt,
  seek,
  truncate,
  sync,
  setMode,
  setOwner,
  stat,
  statOpen,
  rename,  // Rename and RenameNoReplace alike
  unlink,
  close,
};

const char* FileCallName(FileCall call);

struct FileCallRecord {
  FileCall call;
  std::string path;  // the path ("from -> to" for a rename); a descriptor's path as opened here
  int fd = -1;
  int error = 0;     // what the call returned
};

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& base = RealFileSystem()) : base_(base) {}
  // A descriptor opened here and still open would close through a dead object: that aborts.
  ~FaultyFileSystem();
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // The nth (1-based) later call of `call` whose path contains `pathPart` fails with `error`, and so
  // do the `times` - 1 matching calls after it (times 0: every one from there). The call does not
  // reach the real file system, except a close, which releases the descriptor as Linux does.
  void Fail(FileCall call, std::uint32_t nth, int error, std::string pathPart = {}, std::uint32_t times = 1);
  // Every later call of `call` on a path containing `pathPart` fails with `error`.
  void FailEvery(FileCall call, int error, std::string pathPart = {}) { Fail(call, 1, error, std::move(pathPart), 0); }
  // The nth later `call` (write or writeAt) on a path containing `pathPart` writes at most
  // `maxBytes` bytes (0: it writes nothing and reports no error).
  void ShortWrite(FileCall call, std::uint32_t nth, std::size_t maxBytes, std::string pathPart = {});
  // The nth later readAt on a path containing `pathPart` reads at most `maxBytes` bytes (0: it reads
  // nothing, as at the end of the file, and reports no error).
  void ShortRead(std::uint32_t nth, std::size_t maxBytes, std::string pathPart = {});
  // The nth later readAt on a path containing `pathPart` reads at most `maxBytes` bytes and the next
  // matching readAt fails with `error`: a device or file that breaks in the middle of a read.
  void FailAfterPartialRead(std::uint32_t nth, std::size_t maxBytes, int error, std::string pathPart = {});
  // The nth later `call` on a path containing `pathPart` ends the process with SIGKILL before it
  // reaches the file system: a crash at that point, for a test's child process.
  void KillAt(FileCall call, std::uint32_t nth, std::string pathPart = {});
  void ClearFaults();

  std::vector<FileCallRecord> Calls() const;
  std::size_t Count(FileCall call) const;

  int Open(const std::string& path, const OpenOptions& options, UniqueFd* file) override;
  int ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t* done) override;
  int Write(int fd, const void* data, std::size_t size, std::size_t* done) override;
  int WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t* done) override;
  int Seek(int fd, std::int64_t offset, SeekFrom from, std::uint64_t* position) override;
  int Truncate(int fd, std::uint64_t size) override;
  int Sync(int fd) override;
  int SetMode(int fd, std::uint32_t mode) override;
  int SetOwner(int fd, std::uint32_t owner, std::uint32_t group) override;
  int Stat(const std::string& path, FileStatus* status) override;
  int StatOpen(int fd, FileStatus* status) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Close(int fd) override;

 private:
  struct Decision {
    int error = 0;
    std::optional<std::size_t> maxBytes;
  };
  Decision Decide(FileCall call, const std::string& path);
  std::string PathOf(int fd) const;
  int Record(FileCall call, std::string path, int fd, int error);
  // A read or write of `size` bytes: decided and recorded here, passed on as pass(size) with the size
  // a short fault leaves.
  template <typename Pass>
  int BytesCall(FileCall call, int fd, std::size_t size, std::size_t* done, Pass pass);

  FileSystem& base_;
  mutable std::mutex lock_;
  FaultPlan<FileCall, int> plan_;
  FaultPlan<FileCall, int> kills_;  // the error is unused: a hit ends the process
  std::vector<FileCallRecord> calls_;
  std::map<int, std::string> open_;  // descriptors opened here, by their path
};

}  // namespace winsim
