// The backup cycle functions the service worker runs once per pass, and the small services they
// share with the cycle's components. The cycle here is the empty one: it applies the logging and
// dump settings of rezeze.cfg and finds no work. Called from the worker's thread.
#pragma once

#include <cstdint>

#include "agent/local_cache/local_cache_verifier.h"
#include "common/util/stop_aware_wait.h"
#include "winsim/sync/sync.h"

// Cycle codes of AgentMain.
inline constexpr std::int32_t kCycleNoWork = -1;
inline constexpr std::int32_t kCycleNoWorkUpdate = -2;
inline constexpr std::int32_t kCycleCancelled = -3;
inline constexpr std::int32_t kCycleDone = 0;

// One backup cycle: reloads "default", applies VERBOSE_LOGGING, LEGACY_LOGGING and MINIDUMP_FULL,
// and returns its cycle code (positive codes are failures). Watches `stopRequest` to cancel.
std::int32_t AgentMain(LocalCache::LocalCacheVerifier& verifier, const winsim::Event& stopRequest);
// One cycle of Korr mode; true on success.
bool KorrMain(const winsim::Event& stopRequest);
