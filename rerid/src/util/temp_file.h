// TempFile: a uniquely named ".tmpXXXXXX" file in a given directory that replaces a target by one
// rename (persist). Dropping a TempFile that was not persisted closes and deletes it. Owned by
// one thread at a time.
#pragma once

#include <cstdint>
#include <span>

#include "util/file_ops.h"
#include "util/random_source.h"

namespace rerid::util {

class TempFile;

// A failed persist: the rename's error and the unchanged temporary file.
struct PersistError;

class TempFile {
 public:
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  const path& file_path() const { return path_; }
  FileHandle& handle() { return handle_; }

  // Writes every byte, repeating interrupted writes; a write that accepts 0 bytes fails with
  // WriteZero "failed to write whole buffer". Errors carry the temporary file's path.
  Result<void, IoError> write_all(std::span<const uint8_t> data);
  // Renames onto `target`, replacing it; returns the open handle, now under the target name.
  // The temporary attribute is cleared first and set again when the rename fails.
  Result<FileHandle, PersistError> persist(const path& target) &&;

 private:
  friend Result<TempFile, IoError> create_temp_file(const path&, FileOps&, RandomSource&);
  TempFile(path p, FileHandle h) : path_(std::move(p)), handle_(std::move(h)) {}
  void discard();

  path path_;
  FileHandle handle_;
};

struct PersistError {
  IoError error;
  TempFile file;
};

// Creates ".tmp" + 6 random characters of [A-Za-z0-9] exclusively in `dir`, retrying on a name
// that exists; gives up after 2^31 tries with AlreadyExists "too many temporary files exist".
Result<TempFile, IoError> create_temp_file(const path& dir, FileOps& ops = default_file_ops(),
                                           RandomSource& random = system_random());

}  // namespace rerid::util
