// transfer-run [--full | --resume]
// The least of a backup cycle's transfer, for tests and demos, from the rezeze.cfg beside the command
// on a registered machine: the appliance's features, the system information, and the backup cycle's
// own job composition (BackupJob: the buffer pool and its data channel, the completion port and its
// workers, the local cache when one is configured, one volume transmitter per selected NTFS volume on
// a shadow copy, the hash-queue flush, the control files and the release), with the progress while
// they run (SIGINT or SIGTERM stops them). The end of the job: on success the commit, else the state
// kept for a resume, or deleted when a transmitter failed. Prints the progress until a stop and one
// line per volume ("<uuid>: N blocks sent, M skipped, state S"; after a signal "<uuid>: N blocks
// sent, M left, stopped", M from the transfer bitmap kept for the resume, since a stopped transmitter
// ends as completed); exits 0 when every volume completed, 1 otherwise (the details in rezeze.log),
// 2 for a bad command line.
#include <signal.h>
#include <thrift/Thrift.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/appliance/appliance_session.h"
#include "agent/cycle/backup_flags.h"
#include "agent/cycle/backup_job.h"
#include "agent/local_cache/local_cache_setup.h"
#include "agent/sysinfo/system_info.h"
#include "agent/transfer/transfer_setup.h"
#include "agent/transfer/volume_transmitter.h"
#include "agent/transfer/transmitter_factory.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "winsim/cli/command_line.h"
#include "winsim/clock/clock.h"
#include "winsim/machine/system_facts.h"
#include "winsim/storage/shadow_copies.h"

namespace {

namespace cli = winsim::cli;

const cli::Tool kTool("transfer-run",
                      "usage: transfer-run [--full | --resume]\n"
                      "Backs up this machine's selected NTFS volumes to its appliance, from the rezeze.cfg beside\n"
                      "the command (register the machine first): an incremental backup, a full one with --full, or\n"
                      "the resume of a stopped one with --resume. SIGINT or SIGTERM stops it; the next --resume goes\n"
                      "on. Per volume it prints \"<volume id>: N blocks sent, M skipped, state S\", S being 3 for\n"
                      "completed, 4 for failed (its error follows), 5 for interrupted (the appliance or the network\n"
                      "went away; --resume goes on); after SIGINT or SIGTERM \"<volume id>: N blocks sent, M left,\n"
                      "stopped\" instead, M being the blocks --resume still sends. Exit code 0 when every volume\n"
                      "completed, 1 otherwise (details in rezeze.log), 2 for a bad command line.\n");

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

std::string NewSnapshotId() {
  std::random_device random;
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-4%03x-8%03x-%08x%04x}", random(), random() & 0xFFFF, random() & 0xFFF,
                random() & 0xFFF, random(), random() & 0xFFFF);
  return text;
}

// The snapshot name the previous completed backup of the volume stored ("" when none).
std::string StoredSnapshotName(const std::string& guid, const std::string& uuid) {
  const std::wstring base = MakeControlFileBase(AssignWideFromUtf8(uuid), AssignWideFromUtf8(guid));
  std::string text;
  FILE* file = std::fopen(WideToUtf8(MakeControlFilePath(base, L"snapshotname")).c_str(), "rb");
  if (!file) return text;
  char buffer[256];
  const std::size_t done = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  text.assign(buffer, done);
  if (const std::size_t end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
  return text;
}

// The blocks a resume of the volume still sends: the bits of the transfer bitmap the end of a stopped
// job kept ("unknown" when it cannot be read).
std::string BlocksLeft(const std::string& guid, const std::string& uuid) {
  const std::wstring base = MakeControlFileBase(AssignWideFromUtf8(uuid), AssignWideFromUtf8(guid));
  CChunkBitmap pending(0, false);
  if (!pending.Load(MakeControlFilePath(base, kKindTransferBitmap))) return "unknown";
  return std::to_string(pending.Count());
}

struct Volume {
  VolumeEx record;
  std::uint32_t shadowCopy = 0;
};

// The job's end as the transmitters left it: failed when one failed or a hash queue could not be
// flushed, else interrupted when one was or a signal stopped them.
JobOutcome Outcome(BackupJob& job, bool stopped, bool namesFeature) {
  std::string reason;
  std::int32_t applianceErrors = 0, failureCount = 0;
  const bool flushFailed = job.FlushHashQueues(reason, applianceErrors, failureCount, 0) != 0;
  bool failed = flushFailed, interrupted = stopped;
  for (ITransmitter* t : job.transmitters()) {
    failed = failed || t->GetState() == kTransmitterFailed;
    interrupted = interrupted || t->GetState() == kTransmitterInterrupted;
  }
  JobOutcome outcome;
  outcome.failureCount = failed ? 1 : 0;
  outcome.networkStatus = !failed && interrupted ? 1 : 0;
  outcome.saveSnapshotName = namesFeature;
  outcome.newSnapshotName = NewSnapshotId();
  return outcome;
}

int Transfer(bool full, bool resume) {
  CLogManager& log = CLogManager::GetInstance();
  const std::string details = StartApplianceCommandLog();
  auto fail = [&](const std::string& message) { return kTool.Fail(message + details); };

  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  std::string cause;
  std::optional<ApplianceSession> session = OpenApplianceSession(config, &cause);
  if (!session) return fail(cause);
  const std::string& guid = session->guid;
  CApplianceFeatures& features = session->features;

  const std::int32_t jobId = full     ? rezeze::WorkMessageType::FULL_BACKUP
                             : resume ? rezeze::WorkMessageType::RESUME_BACKUP
                                      : rezeze::WorkMessageType::PARTIAL_BACKUP;
  const std::uint32_t flags =
      ComputeBackupFlags(jobId, features.isSupported(rezeze::ApplianceFeature::SINGLE_BIN_FILE));

  CollectOptions options;
  options.largeClusterSizes = features.isSupported(rezeze::ApplianceFeature::LARGE_CLUSTER_SIZES);
  options.transferDumps = CanTransferDumps(session->client);
  const std::optional<SystemInfo> info = CollectSystemInfo(guid, options);
  if (!info) return fail("cannot collect this machine's system information");

  const std::optional<TransferSettings> transfer = PrepareTransfer(*session, &cause);
  if (!transfer) return fail(cause);
  VolumeTransmitterFactory factory;
  BackupJob job(factory);  // its destructor releases whatever a failed step left
  job.ConfigureDataChannel(std::nullopt, session->client, 0.0);
  if (!job.ConnectDataChannel(*transfer)) {
    return fail("cannot open the data channel to " + voduzo::EscapeOutsideText(transfer->host) + ":" +
                std::to_string(transfer->port));
  }
  if (!job.StartWorkers(std::thread::hardware_concurrency())) return fail("cannot start the completion port workers");
  std::shared_ptr<LocalCache::ILocalCache> cache;
  if (!config.GetValue(setting::kLocalCachePath).empty()) {
    LocalCacheMetadata metadata{guid, info->protectedSystem.systemName, info->protectedSystem.osName, ""};
    cache = CreateLocalCache(config, *session->registrator, metadata, session->client);
    if (!cache) return fail("the local cache could not be opened");
    job.UseLocalCache(cache, config);
  }

  job.UseSystemInfo(*info);
  std::vector<Volume> volumes;
  for (const VolumeEx& selected : info->selectedVolumes) {
    if (selected.volume.fileSystemName != "NTFS") continue;
    winsim::storage::ShadowCopy copy;
    if (const winsim::WinError error = winsim::storage::CreateShadowCopy(selected.objectName, &copy); error != 0) {
      log.LogError(kLogToFile, L"Cannot make a shadow copy of %s (0x%08lx)\r\n", selected.objectName,
                   static_cast<unsigned long>(error));
      continue;
    }
    SnapshotInfo snapshot;
    snapshot.snapshotId = NewSnapshotId();
    snapshot.sourceVolumeName = selected.volume.uuid;
    snapshot.shadowCopyDeviceName = "\\\\?\\GLOBALROOT" + WideToUtf8(copy.DevicePath());
    TransmitterRequest request;
    request.systemGuid = guid;
    request.volume = selected;
    request.snapshots = {snapshot};
    request.previousSnapshotName = StoredSnapshotName(guid, selected.volume.uuid);
    request.flags = flags;
    job.StartTransmitter(std::move(request));
    volumes.push_back({selected, copy.number});
  }

  // Progress until every transmitter has ended; a signal stops them all.
  int shown = -1;
  bool stopped = false;
  for (;;) {
    bool running = false;
    std::int64_t total = 0, remaining = 0;
    for (ITransmitter* t : job.transmitters()) {
      running = running || t->IsRunning();
      const auto [t1, r] = t->GetProgress();
      total += t1;
      remaining += r;
    }
    const int percent = total == 0 ? 0 : static_cast<int>(100 - remaining * 100 / total);
    // A stopped transmitter ends as a completed one does (no blocks remaining): no progress after a stop.
    if (percent != shown && !stopped) {
      std::printf("Progress: %d%%\n", percent);
      std::fflush(stdout);
      shown = percent;
    }
    if (!running) break;
    if (g_stop.load() && !stopped) {
      stopped = true;
      std::printf("Stopping: waiting for the volumes to end\n");
      std::fflush(stdout);
      for (ITransmitter* t : job.transmitters()) t->RequestStop();
    }
    winsim::Sleep(200);
  }

  // The end of the job.
  job.CleanTransport();
  const JobOutcome outcome =
      Outcome(job, stopped, features.isSupported(rezeze::ApplianceFeature::LAST_SNAPSHOT_NAME));
  job.SettleControlFiles(outcome, AssignWideFromUtf8(guid));
  const bool failed = outcome.failureCount > 0, interrupted = outcome.networkStatus > 0;
  const std::vector<ITransmitter*> transmitters = job.transmitters();
  for (std::size_t i = 0; i < transmitters.size(); ++i) {
    auto& t = static_cast<AsyncVolumeTransmitter&>(*transmitters[i]);
    const std::string& uuid = volumes[i].record.volume.uuid;
    const std::int64_t sent = t.TransmittedBlocks();
    if (stopped && !failed) {
      std::printf("%s: %lld blocks sent, %s left, stopped\n", uuid.c_str(), static_cast<long long>(sent),
                  BlocksLeft(guid, uuid).c_str());
      continue;
    }
    const auto [total, remaining] = t.GetProgress();
    std::printf("%s: %lld blocks sent, %lld skipped, state %d\n", uuid.c_str(), static_cast<long long>(sent),
                static_cast<long long>(std::max<std::int64_t>(total - remaining - sent, 0)),
                static_cast<int>(t.GetState()));
    if (t.GetState() == kTransmitterFailed) std::printf("%s\n", voduzo::EscapeOutsideText(t.GetError()).c_str());
  }
  std::fflush(stdout);
  // A completed backup has sent its boot records: none are due until the next full one.
  if (!failed && !interrupted && config.RemoveValue(setting::kSendDumpsNext)) config.Sync();
  job.ReleaseTransmitters();
  for (const Volume& v : volumes) winsim::storage::DeleteShadowCopy(v.shadowCopy);
  job.FlushAndDropCache();
  if (cache) cache->Close();
  job.DetachClient(std::nullopt);
  job.ReleaseWorkersAndChannel();
  if (failed) return fail("a volume failed");
  if (interrupted) return fail("the backup was stopped; run transfer-run --resume to go on");
  return cli::kExitSuccess;
}

int Run(const std::vector<std::string>& args) {
  bool full = false, resume = false;
  for (const std::string& arg : args) {
    if (arg == "--full") {
      full = true;
    } else if (arg == "--resume") {
      resume = true;
    } else {
      return kTool.BadCommandLine("unknown argument: " + voduzo::EscapeOutsideText(arg));
    }
  }
  if (full && resume) return kTool.BadCommandLine("--full and --resume exclude each other");
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  if (winsim::SeedRegistryFromProfile() != winsim::kErrorSuccess)
    return kTool.Fail("the machine profile's registry seeds could not be written");
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  try {
    return Transfer(full, resume);
  } catch (const std::exception& e) {
    return kTool.Fail(std::string("unexpected error: ") + voduzo::EscapeOutsideText(e.what()));
  } catch (const char* text) {
    return kTool.Fail(std::string("unexpected error: ") + voduzo::EscapeOutsideText(text));
  }
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
