// Writer: the in-memory object of one writer directory ("w." + writer id) under the store root.
// It keeps its superchunks in step with the directory (opens new ones, drops vanished ones, keeps
// at most one unsealed superchunk when owned), moves them all to a load level and gathers their
// trimming information. Owned by the store; used by one thread at a time, no locks of its own.
// Log target "rerid::db::writer".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/async_runtime.h"
#include "db/load_level.h"
#include "db/options.h"
#include "db/superchunk.h"
#include "db/unreadable.h"
#include "primitives/engine_errors.h"
#include "primitives/result.h"

namespace rerid::db::writer {

inline constexpr const char kLogTarget[] = "rerid::db::writer";
inline constexpr const char kMultipleUnsealed[] =
    "Warning!  Multiple unsealed superchunks were found on disk.  Data corruption likely";

class Writer {
 public:
  static Result<std::unique_ptr<Writer>, WriterError> open_or_create(util::path root, std::string name,
                                                                     SharedOptions options,
                                                                     async_file::SharedRuntime runtime);
  static Result<std::unique_ptr<Writer>, WriterError> open(util::path root, std::string name, bool owned,
                                                           SharedOptions options, async_file::SharedRuntime runtime);

  Result<void, WriterError> rescan_superchunks(bool refresh_all);
  Result<void, WriterError> move_all_load_levels(LoadLevel level);
  // Superchunks and chunks that cannot be read are logged and skipped; with `unreadable`, they are
  // also appended there, together with those the scans skipped.
  Result<void, WriterError> collect_info_for_trimming(std::vector<ChunkTrimInfo>& out,
                                                      std::vector<UnreadablePart>* unreadable = nullptr);

  // For the block-appending layer (owned writers only): makes the next superchunk directory with
  // `config` exclusively and appends it to the list. Its number is next_superchunk_number and
  // one past every superchunk held; an existing directory fails (the caller rescans).
  Result<superchunk::SuperChunk*, WriterError> create_superchunk(const SuperChunkConfig& config);

  const util::path& root_path() const { return root_path_; }
  const std::string& name() const { return name_; }
  util::path dir() const { return root_path_ / name_; }
  bool owned() const { return owned_; }
  uint32_t next_superchunk_number() const { return next_superchunk_number_; }
  superchunk::SuperChunkList& superchunks() { return superchunks_; }
  // Superchunk directories the last scan could not open (except those without any "dbconfig" copy,
  // which a superchunk being made leaves for a moment).
  const std::vector<UnreadablePart>& unreadable_superchunks() const { return unreadable_superchunks_; }

 private:
  Writer(util::path root, std::string name, bool owned, SharedOptions options, async_file::SharedRuntime runtime)
      : root_path_(std::move(root)), name_(std::move(name)), options_(std::move(options)),
        runtime_(std::move(runtime)), owned_(owned) {}

  util::path root_path_;
  std::string name_;
  uint32_t next_superchunk_number_ = 1;
  superchunk::SuperChunkList superchunks_;
  std::vector<UnreadablePart> unreadable_superchunks_;
  SharedOptions options_;
  async_file::SharedRuntime runtime_;
  bool owned_ = false;
};

}  // namespace rerid::db::writer
