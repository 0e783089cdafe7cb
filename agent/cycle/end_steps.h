// The end steps of every backup cycle, whatever ended it (a failed start-up step, no work, a failed
// set-up, the monitor, an exception): the transmitters told to stop and awaited for a bounded time,
// the transfer buffers taken back, the hash queues and the local cache flushed, the cache's upkeep
// after a clean run, the snapshots checked, the completion with the appliance, the keep-alive
// stopped, the volumes' control files settled, the workers stopped, a one-shot full backup cleared and
// everything the cycle made released in order. Functions for the cycle's thread.
#pragma once

#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/backup_run.h"
#include "agent/cycle/cycle_state.h"

// Runs the end steps after the cycle ended with `code`; the cycle's result. When the transfer
// buffers cannot all be taken back, the process ends with exit code 1 instead (after the raw line
// "An unrecoverable error has ocurred. Retrying later \r\n").
AgentMainResult RunEndSteps(CycleState& state, BackupRun& run, AgentMainResult code);

// The release, in its order: the sleep preventer; the appliance client, the Registrator and the
// keep-alive (stopped first); the process-wide volume selection and cluster information; the workers
// and the buffer manager; the snapshot and disk managers; the transmitters. Idempotent, so a cycle
// whose end steps raised is released too.
void ReleaseCycle(CycleState& state, BackupRun& run);
