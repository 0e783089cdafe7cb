// The backup cycle functions the service worker runs once per pass: AgentMain, one cycle of work
// with the appliance (start-up, connection and check-in, the system record, the agent
// configuration, the throttling values, the work dispatch and, for a backup job, the run from its
// set-up through its monitor to its completion, and the end steps on every exit), and KorrMain, the
// Korr hand-off cycle. Called from the worker's thread, one cycle at a time.
#pragma once

#include <cstdint>

#include "agent/cycle/agent_main_result.h"
#include "agent/local_cache/local_cache_verifier.h"
#include "winsim/sync/sync.h"

// One backup cycle; its code is one of agent_main_result.h. The worker keeps `verifier` across
// cycles; `stopRequest` is tested without waiting at the cycle's stop checks and handed to the
// connection, its keep-alive and the run. The end steps run on every exit, an exception's too (which
// then goes on to the caller); everything the cycle made is released before it returns, but for
// transmitters still running, which the ThreadKeeper holds.
std::int32_t AgentMain(LocalCache::LocalCacheVerifier& verifier, const winsim::Event& stopRequest);
// One cycle of Korr mode; true on success.
bool KorrMain(const winsim::Event& stopRequest);
