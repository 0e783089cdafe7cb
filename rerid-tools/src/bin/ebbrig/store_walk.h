// The store calls Ebbrig makes, behind an interface so that the program runs on the engine's
// DB and tests run it on a prepared list. One session per run, on the main thread.
#pragma once

#include <memory>
#include <vector>

#include "db/chunk.h"
#include "db/options.h"
#include "db/unreadable.h"
#include "primitives/engine_errors.h"

namespace ebbrig {

class StoreSession {
 public:
  virtual ~StoreSession() = default;
  // Never fails: parts of the store that cannot be read are logged by the store, left out of the
  // list and appended to `unreadable`.
  virtual std::vector<rerid::db::ChunkTrimInfo> collect_info_for_trimming(
      std::vector<rerid::db::UnreadablePart>& unreadable) = 0;
  virtual rerid::Result<void, rerid::db::ReridError> close() = 0;
};

class StoreOpener {
 public:
  virtual ~StoreOpener() = default;
  virtual rerid::Result<std::unique_ptr<StoreSession>, rerid::db::ReridError> open(
      const rerid::db::DBBuilder& builder) = 0;
};

// The engine's opener.
std::unique_ptr<StoreOpener> engine_store_opener();

}  // namespace ebbrig
