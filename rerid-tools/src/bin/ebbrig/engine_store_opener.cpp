#include "store_walk.h"

namespace ebbrig {
namespace {

// The engine's DB level (open, collect_info_for_trimming, close) is not part of this tree yet;
// the opener reports that instead of opening.
class EngineOpener final : public StoreOpener {
 public:
  rerid::Result<std::unique_ptr<StoreSession>, rerid::db::ReridError> open(const rerid::db::DBBuilder&) override {
    return rerid::err(rerid::db::ReridError::leaf_error("open", "no store engine in this build"));
  }
};

}  // namespace

std::unique_ptr<StoreOpener> engine_store_opener() { return std::make_unique<EngineOpener>(); }

}  // namespace ebbrig
