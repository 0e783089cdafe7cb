// The store backend over the chunk-store engine (db::DB), installed by default in librerid.so.
#pragma once

#include <memory>

#include "capi/store_backend.h"

namespace rerid::capi {

std::shared_ptr<StoreBackend> make_engine_backend();

}  // namespace rerid::capi
