// The read loop's throughput: every block of a volume of pseudo-random data read with one overlapped
// 64 KiB read each through the pool, the completion port workers and the appliance stand-in on
// loopback, against `dd iflag=direct bs=64k` of the same image. Printed as MB/s and their ratio.
// Usage: read_path_bench [DIR] [MiB] (see testbed/bench_run/bench_run.h).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/transfer/workers/worker_pool.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "testbed/appliance/appliance.h"
#include "testbed/bench_run/bench_run.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/send_image/transmitter_standin.h"
#include "winsim/clock/clock.h"
#include "winsim/module/module.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kBlock = 65536;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// Builds a machine with a random volume, times the read loop over it with the appliance as the
// receiver, then times dd on the same image file. A setup step that fails goes to bench_fail,
// since a rate without its counterpart says nothing.
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  bench_options command{};
  bench_parse(argc, argv, "read_path_bench",
              "The read loop's throughput through the pool and the workers against dd iflag=direct.", &command);
  const std::uint64_t size = command.mib * 1024 * 1024;
  // Decimal megabytes, used for both rates: 256 MiB count as about 268.4 MB.
  const double mb = static_cast<double>(size) / 1e6;
  // The volume image and the machine's and the appliance's few small files.
  const fs::path folder = bench_scratch(&command, "read-path-bench", size + 16 * 1024 * 1024);
  const fs::path root = folder / "machine";
  fs::create_directories(root);
  // Device paths such as the volume opened below are looked up in the machine under this root, so
  // it is set before anything uses the machine. The last argument replaces a value inherited from
  // the environment.
  setenv("WINSIM_ROOT", root.c_str(), 1);

  try {
    testbed::BuildRandomVolumeMachine(root, size);
  } catch (const std::exception& e) {
    bench_fail("cannot build the machine: %s", e.what());
  }
  bench_check();

  winsim::SetExecutableFolderForTesting(folder.string());
  CLogManager::GetInstance().SelectChannel(kChannelAgent);
  fs::create_directories(folder / "certs");
  // The configuration and the certificate must lie in the agent folder before the pool connects.
  testbed::WriteAll(folder / "rezeze.cfg", "NUM_CONNECTIONS=32\n");
  testbed::ApplianceOptions options;
  options.stateDir = folder / "appliance";
  testbed::ApplianceStandIn appliance(options);
  appliance.Start();
  fs::copy_file(appliance.Pki()->caCert, folder / "certs" / "appliance.pem");

  double loopSeconds = 0;
  {
    std::shared_ptr<BufferManager> pool = BufferManager::GetInstance();
    WorkerPool workers;
    // 16 workers, with read errors not ignored: an unreadable sector must not pass as zeros in a
    // throughput figure.
    if (!StartWorkers(16, false, workers)) bench_fail("cannot start the completion port workers");
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance.AgentPort();
    if (!pool->Connect(settings)) bench_fail("the pool could not connect");
    // The transmitter gets the workers' completion port, so the workers have to be started first.
    testbed::TransmitterStandIn transmitter(VolumeEx{}, L"bench", workers.port);
    if (transmitter.OpenVolume(L"\\\\.\\V:")) bench_fail("cannot open the volume");
    // One bit per block: 256 MiB are 4096 blocks and need 512 bytes. A whole number of MiB is
    // always a multiple of 16 blocks, so the division by 8 drops nothing. SetRange then marks the
    // blocks, so the loop reads the entire volume.
    CChunkBitmap bitmap(static_cast<std::int64_t>(size / kBlock / 8), false);
    bitmap.SetRange(0, static_cast<std::int64_t>(size / kBlock));
    const Clock::time_point start = Clock::now();
    const bool ok = transmitter.ReadLoop(bitmap);
    while (pool->freeCount() != pool->bufferCount()) winsim::Sleep(1);
    // The clock stops only when every buffer is back in the pool, so blocks still being sent after
    // ReadLoop returns are part of the time.
    loopSeconds = SecondsSince(start);
    // Workers stop before the connections they send through are torn down. The result of the loop
    // is checked after both.
    StopWorkers(workers);
    pool->CleanTransport();
    if (!ok) bench_fail("the read loop failed");
  }
  // The block above has ended by now, releasing the transmitter and this function's reference to
  // the pool before the instance is destroyed.
  BufferManager::DestroyInstance();
  bench_check();

  const Clock::time_point ddStart = Clock::now();
  // Direct input bypasses the page cache, so dd reads from the disk even though the image was
  // written moments ago. The block size matches the 64 KiB reads of the loop.
  const testbed::CommandResult dd = testbed::RunProgram(
      {"dd", "if=" + (root / "vol.img").string(), "of=/dev/null", "iflag=direct", "bs=64k", "status=none"});
  const double ddSeconds = SecondsSince(ddStart);
  if (dd.exitCode != 0) bench_fail("dd failed: %s", dd.err.c_str());
  const double loop = mb / loopSeconds;
  const double direct = mb / ddSeconds;
  std::printf("read loop into the stand-in: %.1f MB/s\n", loop);
  std::printf("dd iflag=direct bs=64k:      %.1f MB/s\n", direct);
  // Above 1 the read loop was faster than dd: 900 against 1200 MB/s prints 0.75.
  std::printf("ratio:                       %.2f\n", direct > 0 ? loop / direct : 0.0);
  appliance.Stop();
  return 0;
}
