// send-image --device <path> --volume-id <id> --port <n> --agent-folder <folder> [--host <name>]
// Sends the used blocks and the last block of a device of the machine under WINSIM_ROOT (for example
// "\\.\C:" of a mkmachine-built machine) through the transmitter's read path (the volume bitmap,
// the truncate, the last block, the bad clusters and the read loop), the real buffer pool, its data
// connections and the completion port workers to a running appliance stand-in's BackupAgent port.
// The agent folder holds certs/ (the stand-in's CA) and rezeze.cfg (NUM_CONNECTIONS, NUM_WORKERS,
// PROCESS_BAD_CLUSTERS, ...); the log goes to rezeze.log there. Prints "sent <n> blocks" and exits 0
// when every one of them reached the appliance. Opening the data connections ends after
// kConnectBudgetMs (a refused or silent port), not after the agent's whole retry budget
// (ALLOWED_RETRIES attempts 10 s apart); reconnections during the pass keep that budget.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "agent/appliance/appliance_session.h"
#include "agent/transfer/workers/worker_pool.h"
#include "common/logging/log_manager.h"
#include "protocol/buffers/buffer_manager.h"
#include "testbed/send_image/transmitter_standin.h"
#include "winsim/cli/command_line.h"
#include "winsim/machine/system_facts.h"
#include "winsim/module/module.h"
#include "winsim/sync/sync.h"

namespace {

namespace cli = winsim::cli;

const cli::Tool kTool("send-image",
                      "usage: send-image --device <path> --volume-id <id> --port <n> --agent-folder <folder>\n"
                      "                  [--host <name>]\n"
                      "Sends the used blocks and the last block of a device of the machine under WINSIM_ROOT\n"
                      "through the read path, the buffer pool and the completion port workers to an appliance\n"
                      "stand-in. Exit code 0 when all of them were sent, 1 on a failure (also when the data\n"
                      "connections cannot be opened within 30 s), 2 for a bad command line.\n");

constexpr std::uint32_t kConnectBudgetMs = 30'000;

// BufferManager::Connect, given up once kConnectBudgetMs have passed: the pool's service stop event
// ends its reconnection waits. The event is taken off the pool again before the pass.
bool ConnectWithinBudget(BufferManager& pool, const TransferSettings& settings) {
  const winsim::Event giveUp(winsim::Event::ResetMode::kManual, false);
  const winsim::Event done(winsim::Event::ResetMode::kManual, false);
  pool.Configure(giveUp, {});
  std::thread budget([&] {
    if (done.Wait(kConnectBudgetMs) == winsim::kWaitTimeout) giveUp.Set();
  });
  const bool connected = pool.Connect(settings);
  done.Set();
  budget.join();
  pool.Configure(std::nullopt, {});
  return connected;
}

int Run(const std::vector<std::string>& args) {
  std::map<std::string, std::string> options{{"--host", "localhost"}};
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return kTool.BadCommandLine("missing value of " + args[i]);
    if (args[i] != "--device" && args[i] != "--volume-id" && args[i] != "--port" && args[i] != "--agent-folder" &&
        args[i] != "--host")
      return kTool.BadCommandLine("unknown option " + args[i]);
    options[args[i]] = args[i + 1];
  }
  for (const char* required : {"--device", "--volume-id", "--port", "--agent-folder"})
    if (!options.count(required)) return kTool.BadCommandLine(std::string("missing ") + required);
  std::optional<std::uint64_t> port = cli::ParseUnsigned(options["--port"], 1, 65535);
  if (!port) return kTool.BadCommandLine("bad port " + options["--port"]);
  std::error_code error;
  if (!std::filesystem::is_directory(options["--agent-folder"], error))
    return kTool.Fail("the agent folder " + options["--agent-folder"] + " is not a folder");
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  signal(SIGPIPE, SIG_IGN);  // a dropped data connection fails the call instead of ending the process

  winsim::SetExecutableFolderForTesting(options["--agent-folder"]);
  const std::string details = StartApplianceCommandLog();  // the transport's lines too, not on standard error
  CLogManager::GetInstance().SetVerbose(true);

  std::shared_ptr<BufferManager> pool = BufferManager::GetInstance();
  winsim::SystemInfo system;
  winsim::GetNativeSystemInfo(&system);
  WorkerPool workers;
  if (!StartWorkers(GetWorkerThreadCount(system.numberOfProcessors), ReadIgnoreReadErrors(), workers))
    return kTool.Fail("the completion port workers could not be started");
  TransferSettings settings;
  settings.host = options["--host"];
  settings.port = static_cast<std::int32_t>(*port);
  settings.useCompression = false;
  int exitCode = cli::kExitSuccess;
  const std::wstring path(options["--device"].begin(), options["--device"].end());
  if (!ConnectWithinBudget(*pool, settings)) {
    exitCode = kTool.Fail("the data connections to " + settings.host + ":" + std::to_string(*port) +
                          " could not be opened within 30 s" + details);
  } else {
    const std::string& id = options["--volume-id"];
    testbed::TransmitterStandIn transmitter(VolumeEx{}, std::wstring(id.begin(), id.end()), workers.port);
    if (transmitter.SendUsedBlocks(path) == 0) {
      std::cout << "sent " << transmitter.sent() << " blocks\n";
    } else {
      exitCode = kTool.Fail("the pass failed: " + transmitter.GetError());
    }
  }
  StopWorkers(workers);
  pool->CleanTransport();
  pool.reset();
  BufferManager::DestroyInstance();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
