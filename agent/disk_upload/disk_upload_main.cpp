// disk-upload
// Sends this machine's disk descriptions and the raw regions of its disks to its appliance, as a
// backup does around its snapshots, from the settings of the rezeze.cfg beside the executable; the
// machine must be registered first (voduzo-register). Collects the system information, describes
// every fixed disk (sendDiskMetadata) and copies the disks' regions into the appliance's disk image
// files over the data channel of the transfer server startBackup names. Prints one line per step on
// standard output and exits 0 when everything was sent; a failure gives one line on standard error
// and exit 1 (2 for a bad command line). The details go to rezeze.log beside the executable.
#include <signal.h>
#include <thrift/Thrift.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/appliance/appliance_features.h"
#include "agent/appliance/appliance_session.h"
#include "agent/disk_upload/disk_steps.h"
#include "agent/sysinfo/system_info.h"
#include "common/config/config_file.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "protocol/buffers/buffer_manager.h"
#include "protocol/connection/registrator.h"
#include "winsim/cli/command_line.h"
#include "winsim/machine/system_facts.h"

namespace {

namespace cli = winsim::cli;

const cli::Tool kTool("disk-upload",
                      "usage: disk-upload\n"
                      "Sends this machine's disk descriptions and the raw regions of its disks to its appliance,\n"
                      "from the rezeze.cfg beside the command; register the machine first (voduzo-register).\n"
                      "Exit code 0 when everything was sent, 1 on a failure (the details are in rezeze.log),\n"
                      "2 for a bad command line.\n");

// A text from the appliance, fit for one terminal line.
std::string ForTerminal(const std::string& text) { return voduzo::EscapeOutsideText(text); }

int Upload() {
  const std::string details = StartApplianceCommandLog();
  auto fail = [&](const std::string& message) { return kTool.Fail(message + details); };

  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  std::string cause;
  std::optional<ApplianceSession> session = OpenApplianceSession(config, &cause);
  if (!session) return fail(cause);
  const std::string& guid = session->guid;
  const CSafeClient<BackupManagerClientEx>& client = session->client;
  CApplianceFeatures& features = session->features;
  if (!features.contains(rezeze::ApplianceFeature::DISK_LAYOUT))
    return fail("the appliance does not take disk layouts (feature DISK_LAYOUT)");

  CollectOptions options;
  options.largeClusterSizes = features.isSupported(rezeze::ApplianceFeature::LARGE_CLUSTER_SIZES);
  options.transferDumps = CanTransferDumps(client);
  const std::optional<SystemInfo> info = CollectSystemInfo(guid, options);
  if (!info) return fail("cannot collect this machine's system information");

  const std::shared_ptr<const disk_manager::DiskManager> manager = disk_manager::LoadAndSendDiskMetadata(
      features, client, guid, info->installation, info->protectedSystem.excludedVolumes);
  if (!manager) return fail("the disk metadata was not sent");
  std::printf("Disk metadata sent: %zu disk(s)\n", manager->metadata().size());
  std::fflush(stdout);

  const std::optional<TransferSettings> transfer = PrepareTransfer(*session, &cause);
  if (!transfer) return fail(cause);
  const std::shared_ptr<BufferManager> pool = BufferManager::GetInstance();
  pool->Configure(std::nullopt, client);
  if (!pool->Connect(*transfer)) {
    BufferManager::DestroyInstance();
    return fail("cannot open the data channel to " + ForTerminal(transfer->host) + ":" + std::to_string(transfer->port));
  }
  const std::int32_t result = disk_manager::StartExtentSenders(manager, *pool, std::nullopt);
  pool->CleanTransport();
  BufferManager::DestroyInstance();
  if (result == 2) return fail("the connection to the appliance was lost while the disks' regions were sent");
  if (result != 0) return fail("the disks' regions were sent with errors");
  std::printf("Disk regions sent without errors\n");
  return cli::kExitSuccess;
}

int Run(const std::vector<std::string>& args) {
  if (!args.empty()) return kTool.BadCommandLine("unknown argument: " + ForTerminal(args[0]));
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  if (winsim::SeedRegistryFromProfile() != winsim::kErrorSuccess)
    return kTool.Fail("the machine profile's registry seeds could not be written");
  signal(SIGPIPE, SIG_IGN);  // a peer that goes away fails the call instead of ending the process
  try {
    return Upload();
  } catch (const std::exception& e) {
    return kTool.Fail(std::string("unexpected error: ") + ForTerminal(e.what()));
  } catch (const char* text) {  // the buffer pool's failures
    return kTool.Fail(std::string("unexpected error: ") + ForTerminal(text));
  }
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
