// From builder handle to store settings: path resolution (host paths, drive letters and UNC
// shares through the path mapper and the connected-share table), writer id check, retry and
// canceler settings, the key ring's master key; and the log callback bridge. Functions; safe
// from any thread for different builders.
#pragma once

#include <filesystem>

#include "capi/handles.h"
#include "capi/store_backend.h"
#include "primitives/engine_errors.h"

namespace rerid::capi {

// The host path of a store path as the callers give it ("D:\lc", "\\srv\share\lc", "/x/lc").
Result<std::filesystem::path, db::ReridError> resolve_store_path(std::string_view text);

// The writer id names a directory: 1 to 128 of [A-Za-z0-9_.{}-], not starting with '.'.
bool valid_writer_id(std::string_view id);

Result<StoreSettings, db::ReridError> settings_from_builder(const rerid_builder& builder,
                                                            rerid_canceler_target* canceler,
                                                            bool check_writer_id = true);

// The store's master key: unlocked from the existing store's fingerprint, or new when the store
// has none yet.
Result<codec::MasterKey, db::ReridError> unlock_master_key(const rerid_builder& builder,
                                                           const codec::KeySlots& slots);

// Levels 0 error, 10 warn, 100 info, 1000 debug, 10000 trace; lines at or below max_level reach
// the callback, serialised. A null callback removes the bridge.
void install_log_callback(uint32_t max_level, rerid_log_callback callback);
uint32_t c_log_level(log::Level level);

}  // namespace rerid::capi
