/*
 * Drives the wait between the start of the transmitters and the end of the backup, in a loop on
 * the calling thread. Each pass sleeps in one-second steps, counts what the transmitters report,
 * then talks to the appliance; the first condition that ends the run decides the returned code.
 * Counts, reason and job message id stay behind in BackupRun, where the completion step reads them
 * to choose what to report. A failed appliance call does not end the loop at once: it raises
 * applianceErrors, which the next pass tests after its own count.
 */
#include "agent/cycle/backup_monitor.h"

#include <thrift/Thrift.h>

#include <cmath>

#include "agent/cycle/appliance_call.h"
#include "agent/cycle/backup_policy.h"
#include "agent/cycle/cycle_dispatch.h"
#include "agent/status/service_status.h"
#include "agent/transfer/volume_transmitter.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"

namespace {

constexpr unsigned kPausedEventId = 101;
constexpr unsigned kCancelledEventId = 117;

CLogManager& Log() { return CLogManager::GetInstance(); }

// A negative limit becomes 0 before the cast; cast directly, -1 would turn into 4294967295, a huge
// limit instead of none.
std::uint32_t ReadLimit(std::int32_t mbps) { return static_cast<std::uint32_t>(std::max<std::int32_t>(mbps, 0)); }

// The once-a-minute refresh of the throttling limits, while they come from the appliance's policy:
// applied only when one of them changed.
void RefreshThrottling(CycleState& state, BackupRun& run) {
  // Cleared below when the policy can't be read, so later refreshes return here and the limits
  // last stored in the state stay in force.
  if (!state.policyInUse) return;
  const std::optional<picojson::object> policy = ReadBackupPolicy(state.applianceClient);
  if (!policy) {
    Log().LogInfo(kLogToFile, L"Backup policies are disabled, using the latest valid settings.\r\n");
    state.policyInUse = false;
    return;
  }
  const std::int32_t disk = PolicyGetInt("disk", *policy);
  const std::int32_t fullDisk = PolicyGetInt("disk_full", *policy);
  const double network = PolicyGetDouble("network", *policy);
  // Exact comparison, the double included, is enough here: the stored values came from the same
  // conversion, so an unchanged policy gives equal numbers and the pool and transmitters are left
  // alone.
  if (disk == state.diskLimit && fullDisk == state.fullBackupDiskLimit && network == state.networkLimit) return;
  state.diskLimit = disk;
  state.fullBackupDiskLimit = fullDisk;
  state.networkLimit = network;
  const bool full = (run.backupFlags & BackupFlags::kFullBackup) != 0;
  // Used for the log line alone; the transmitters below receive both limits and the flag. With
  // disk 50 and disk_full 200, a full backup logs 200 and any other logs 50.
  const std::int32_t reading = full ? fullDisk : disk;
  Log().LogInfo(kLogToFile, L"New throttling settings are set: \r\n");
  Log().LogInfo(kLogToFile, L"Volume reading speed limit: %d MBps%s.\r\n", reading, UnlimitedSuffix(reading));
  Log().LogVerbose(kLogToFile, L"Network speed limit: %0.1f Mbps%s.\r\n", network, UnlimitedSuffix(network));
  // The pool is null once the job has released its channel, so the pointer is tested before use.
  if (BufferManager* pool = run.job.bufferManager()) pool->SetNetworkSpeedLimit(network);
  for (ITransmitter* transmitter : run.job.transmitters())
    transmitter->SetReadSpeedLimit(ReadLimit(fullDisk), ReadLimit(disk), full);
}

// Step 4 of a pass: the progress sums and the states counted; failures and interruptions change
// the code (the later transmitter's wins).
struct PassCount {
  std::int64_t total = 0, remaining = 0;
  std::int32_t running = 0, finished = 0;
};
// Adds up progress and states in one sweep over the transmitters in start order. It doesn't stop
// at the first failure, so the reason gathers the error of each failed one. When one failed and a
// later one was interrupted, the code ends as interrupted, yet failureCount is still above 0.
PassCount CountTransmitters(BackupRun& run, AgentMainResult& code) {
  PassCount count;
  for (ITransmitter* transmitter : run.job.transmitters()) {
    const auto [total, remaining] = transmitter->GetProgress();
    count.total += total;
    count.remaining += remaining;
    switch (transmitter->GetState()) {
      // State 0 and the created state count as running, so a transmitter that has not begun its
      // work can't make the monitor believe that the run is over.
      case 0:
      case kTransmitterCreated:
      case kTransmitterRunning: ++count.running; break;
      case kTransmitterCompleted: ++count.finished; break;
      case kTransmitterFailed:
        ++run.failureCount;
        run.failureReason += transmitter->GetError() + "\n\n";
        // The reason has grown by one entry, and the whole text is logged: with two failures the
        // first error appears in both lines.
        Log().LogError(kLogToFile, L"%S", run.failureReason);
        code = kCycleTransmitterFailed;
        break;
      case kTransmitterInterrupted:
        ++run.applianceErrors;
        code = kCycleTransmitterInterrupted;
        break;
      default: break;
    }
  }
  return count;
}

// Step 8 of a pass: the appliance's pending job. An end of the monitor, or none to go on.
std::optional<AgentMainResult> AskPendingJob(CycleState& state, BackupRun& run, AgentMainResult code) {
  rezeze::WorkMessage message;
  try {
    message = CallAppliance(state.applianceClient, [](BackupManagerClientEx& c) { return c.getPendingJob(); });
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"getPendingJob TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
    // No value is returned, so the monitor still reports the percentage and goes round again; this
    // count ends it in the next pass, after another fifteen seconds of waiting.
    run.applianceErrors = 1;
    // Resets the id so that completion doesn't act on an earlier message.
    run.jobMessageId = rezeze::WorkMessageType::NO_OP;
    return std::nullopt;
  }
  run.jobMessageId = message.msgId;
  ServiceStatus& status = ServiceStatus::Instance();
  switch (message.msgId) {
    case rezeze::WorkMessageType::NO_OP: return std::nullopt;
    case rezeze::WorkMessageType::PAUSED_BACKUP: {
      status.SetString(status_key::kBackupStatus, BackupStatusName(BackupStatus::Paused));
      const wchar_t* paused = L"Backup has been paused by the Appliance\r\n";
      Log().LogInfo(kLogToFile, L"%s", std::wstring(paused));
      Log().LogEvent(kPausedEventId, paused,
                     L"The backup has been paused. Backup will be resumed when the schedule allows or when manually "
                     L"resumed from the Web UI\r\n");
      // A pause isn't an error, so the caller's current code passes through unchanged; the id
      // stored above is what tells completion that the run is not clean.
      return code;
    }
    case rezeze::WorkMessageType::CANCEL_BACKUP: {
      status.SetString(status_key::kBackupStatus, BackupStatusName(BackupStatus::Idle));
      const wchar_t* cancelled = L"Backup Paused: Backup was canceled\r\n";
      Log().LogInfo(kLogToFile, L"%s", std::wstring(cancelled));
      Log().LogEvent(kCancelledEventId, cancelled, L"Backup job canceled by user\r\n");
      return kCycleCancelled;
    }
    // Any other message means new work while this run is active. Setting failureCount to 1 makes
    // completion report this backup as failed.
    default:
      run.failureReason +=
          "Another backup operation was sent from the appliance while the previous backup was still running\n";
      Log().LogError(kLogToFile, L"%S", run.failureReason);
      run.failureCount = 1;
      return kCycleAnotherJob;
  }
}

// Step 9 of a pass: the percentage to the appliance, then to the status file.
void ReportPercentage(CycleState& state, BackupRun& run) {
  try {
    CallAppliance(state.applianceClient, [&](BackupManagerClientEx& c) { c.percentageComplete(run.percentage); });
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"percentageComplete TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
    // Returns before the status file is touched, so that file keeps the last percentage the
    // appliance accepted.
    ++run.applianceErrors;
    return;
  }
  ServiceStatus::Instance().SetNumber(status_key::kBackupProgress, run.percentage);
}

}  // namespace

std::int32_t PercentageComplete(std::int64_t totalBlocks, std::int64_t remainingBlocks) {
  // Guards the division below: with no blocks to send there is no ratio, and 0 is reported rather
  // than 100.
  if (totalBlocks == 0) return 0;
  // Converted to double before the multiplication, so large block counts can't overflow 64 bits.
  // With 3 blocks and 1 remaining, left is 33.33, truncated to 33, and the result is 67.
  const double left = static_cast<double>(remainingBlocks) * 100.0 / static_cast<double>(totalBlocks);
  return 100 - static_cast<std::int32_t>(std::trunc(left));
}

void RefreshBusinessHours(const CSafeClient<BackupManagerClientEx>& client) {
  ServiceStatus::Instance().SetBool(status_key::kScheduleIsBusTime, ToLowerCopy(FetchPolicyType(client)) == "businesshours");
}

// The caller must have started the transmitters already, since their number is taken once, before
// the first pass.
AgentMainResult MonitorBackup(CycleState& state, BackupRun& run, AgentMainResult code) {
  // Reset once per run and not per pass: an error counted while talking to the appliance has to
  // survive until the next pass tests it.
  run.applianceErrors = 0;
  run.elapsedSeconds = 0;
  const std::size_t transmitterCount = run.job.transmitters().size();
  for (;;) {
    // Starts each pass at 0, which also replaces the initial -1 that means no result yet. A stop
    // during the waits therefore leaves 0 here, not a failure.
    run.failureCount = 0;
    for (int step = 0; step < kMonitorStepsPerPass; ++step) {
      // Tested before each sleep, so a stop is noticed after about one second rather than a whole
      // pass. Marking the job as paused keeps completion from reporting success or failure.
      if (StopRequestedAt(state, kCycleStopDuringBackup)) {
        run.jobMessageId = rezeze::WorkMessageType::PAUSED_BACKUP;
        return kCycleStopDuringBackup;
      }
      winsim::Sleep(kMonitorStepMs);
      ++run.elapsedSeconds;
    }
    // Tested after whole passes, so elapsedSeconds is 15, 30, 45, 60 and so on, and every fourth
    // pass refreshes. The refresh interval must stay a multiple of the pass length for this to
    // hold.
    if (run.elapsedSeconds % kMonitorRefreshSeconds == 0) {
      RefreshBusinessHours(state.applianceClient);
      RefreshThrottling(state, run);
    }

    const PassCount count = CountTransmitters(run, code);
    // Stored before the exits below, because completion refuses to call a run clean while this is
    // above 0.
    run.runningCount = count.running;
    // Both exits come before the percentage and the pending job, so nothing more is asked of the
    // appliance once a transmitter has failed or a call has gone wrong.
    if (run.failureCount != 0) return code;
    if (run.applianceErrors != 0) return code;
    run.percentage = PercentageComplete(count.total, count.remaining);
    if (std::optional<AgentMainResult> end = AskPendingJob(state, run, code)) return *end;
    ReportPercentage(state, run);
    // Failures and interruptions have already returned above. With no transmitters at all, running
    // is 0 and the first pass ends here.
    if (count.running == 0 || static_cast<std::size_t>(count.finished) == transmitterCount) {
      Log().LogRaw(kLogToFile, L"Transmitters finished: %d volumeBackups.size() == %d \r\n", count.finished,
                   static_cast<std::int32_t>(transmitterCount));
      return kCycleDone;
    }
  }
}
