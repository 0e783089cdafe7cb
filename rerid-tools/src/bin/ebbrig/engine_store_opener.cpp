/*
 * Puts the engine's DB behind the StoreOpener and StoreSession interfaces. The opener opens a DB
 * from the builder and moves it into a session, which owns it and forwards the walk and the close
 * to it; an open error is passed on unchanged.
 */
#include "db/db.h"
#include "store_walk.h"

namespace ebbrig {
namespace {

class EngineSession final : public StoreSession {
 public:
  explicit EngineSession(std::unique_ptr<rerid::db::DB> db) : db_(std::move(db)) {}
  std::vector<rerid::db::ChunkTrimInfo> collect_info_for_trimming(
      std::vector<rerid::db::UnreadablePart>& unreadable) override {
    return db_->collect_info_for_trimming(&unreadable);
  }
  rerid::Result<void, rerid::db::ReridError> close() override { return db_->close(); }

 private:
  std::unique_ptr<rerid::db::DB> db_;
};

class EngineOpener final : public StoreOpener {
 public:
  rerid::Result<std::unique_ptr<StoreSession>, rerid::db::ReridError> open(const rerid::db::DBBuilder& builder) override {
    auto db = rerid::db::DB::open(builder);
    if (!db.ok()) return rerid::err(std::move(db).error());
    // Built as a pointer to the base class, the type the Result holds.
    return std::unique_ptr<StoreSession>(new EngineSession(std::move(db).value()));
  }
};

}  // namespace

std::unique_ptr<StoreOpener> engine_store_opener() { return std::make_unique<EngineOpener>(); }

}  // namespace ebbrig
