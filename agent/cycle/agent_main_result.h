// AgentMainResult: the signed 32-bit code one backup cycle ends with, and the whole table of its
// values: -3 cancelled, -2 and -1 no work, 0 completed, positive codes for the step that failed. A code
// is set where its cause is found; codes marked "end step" belong to the work after a backup started.
// Constants and pure functions; safe from any thread.
#pragma once

#include <cstdint>

using AgentMainResult = std::int32_t;

// No work and completion.
inline constexpr AgentMainResult kCycleCancelled = -3;     // CANCEL_BACKUP, or a cancel during a backup
inline constexpr AgentMainResult kCycleNoWorkUpdate = -2;  // no work, and the system record was updated
inline constexpr AgentMainResult kCycleNoWork = -1;        // NO_OP, or PAUSED_BACKUP while no backup runs
inline constexpr AgentMainResult kCycleDone = 0;           // the backup ran to its end and was completed

// Start-up, connection and check-in.
inline constexpr AgentMainResult kCycleConfigFailed = 1;          // rezeze.cfg fails to load, or no server
inline constexpr AgentMainResult kCycleIgnoreConfigFailed = 2;    // rezeze_ignore.cfg fails to load
inline constexpr AgentMainResult kCycleStopDuringPrivileges = 3;  // stop requested during the privilege step
inline constexpr AgentMainResult kCycleConnectFailed = 4;
inline constexpr AgentMainResult kCycleNoGuid = 5;
inline constexpr AgentMainResult kCycleStopAfterGuid = 6;
inline constexpr AgentMainResult kCycleRegistrationUnknown = 7;
inline constexpr AgentMainResult kCycleRegistrationNoAnswer = 8;
inline constexpr AgentMainResult kCycleRegistrationRefused = 9;
inline constexpr AgentMainResult kCycleStopBeforeCheckin = 10;
inline constexpr AgentMainResult kCycleCheckinFailed = 11;   // checkin raised an appliance exception
inline constexpr AgentMainResult kCycleCheckinRefused = 12;  // checkin answered false

// System record and work dispatch.
inline constexpr AgentMainResult kCycleGetProtectedSystemFailed = 13;
inline constexpr AgentMainResult kCycleUpdateProtectedSystemFailed = 14;
inline constexpr AgentMainResult kCycleStopAfterRecord = 15;
inline constexpr AgentMainResult kCycleGetPendingJobFailed = 16;

// The backup run.
inline constexpr AgentMainResult kCycleCompletionPortFailed = 17;
inline constexpr AgentMainResult kCycleStopAfterWorkers = 18;
inline constexpr AgentMainResult kCycleStopAfterHousekeeping = 20;
inline constexpr AgentMainResult kCyclePrepareTransferFailed = 21;
inline constexpr AgentMainResult kCycleNoVolumes = 22;
inline constexpr AgentMainResult kCycleStopAfterSnapshots = 23;
inline constexpr AgentMainResult kCycleSnapshotsMismatch = 24;
inline constexpr AgentMainResult kCycleStopAfterExtentSenders = 26;
inline constexpr AgentMainResult kCycleStopDuringBackup = 27;
inline constexpr AgentMainResult kCycleTransmitterFailed = 28;
inline constexpr AgentMainResult kCycleTransmitterInterrupted = 29;
inline constexpr AgentMainResult kCycleAnotherJob = 31;  // another backup was sent while one ran
inline constexpr AgentMainResult kCycleCompleteCheckRefused = 33;        // end step
inline constexpr AgentMainResult kCycleCompletionReportFailed = 36;      // end step
inline constexpr AgentMainResult kCycleFailureReportFailed = 37;         // end step
inline constexpr AgentMainResult kCycleCompleteCheckFailed = 38;         // end step
inline constexpr AgentMainResult kCycleLastNameAfterBackupFailed = 41;   // end step
inline constexpr AgentMainResult kCycleLastSnapshotNameFailed = 50;
inline constexpr AgentMainResult kCycleCanVirtualizeFailed = 51;
inline constexpr AgentMainResult kCycleClusterProbeFailed = 54;
inline constexpr AgentMainResult kCycleGetClusterInfoFailed = 55;
inline constexpr AgentMainResult kCycleDumpsOrClusterCallFailed = 56;  // canTransferDumps or setClusterInfo
inline constexpr AgentMainResult kCycleKeepAliveFailed = 57;
inline constexpr AgentMainResult kCycleUpdateAfterBackupFailed = 58;   // end step
inline constexpr AgentMainResult kCycleStopAfterOpenFiles = 59;
inline constexpr AgentMainResult kCycleHashFlushFailed = 60;           // end step
inline constexpr AgentMainResult kCycleHashFlushApplianceError = 61;   // end step
inline constexpr AgentMainResult kCycleFeaturesFailed = 62;
inline constexpr AgentMainResult kCycleLastSnapshotNamesFailed = 63;
inline constexpr AgentMainResult kCycleSystemInfoFailed = 64;  // also the snapshot-name refresh (end step)
inline constexpr AgentMainResult kCycleTransportInitFailed = 66;
inline constexpr AgentMainResult kCycleExtentSendersFailed = 67;
inline constexpr AgentMainResult kCycleLocalCacheOpenFailed = 68;
inline constexpr AgentMainResult kCycleLocalCacheFlushFailed = 69;  // end step
// 19, 25, 30, 32, 34, 35, 39, 40, 42 to 49, 52, 53 and 65 are never returned.

// The -2 rule: a cycle that found no work after it updated the protected-system record says so, so
// the worker keeps its log lines.
constexpr AgentMainResult ApplyNoWorkUpdateRule(AgentMainResult result, bool systemUpdated) {
  return result == kCycleNoWork && systemUpdated ? kCycleNoWorkUpdate : result;
}
