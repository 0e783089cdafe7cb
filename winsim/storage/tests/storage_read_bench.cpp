// Sequential 64 KiB reads of a volume through the storage layer ("\\.\V:", ReadFile) against pread on
// the volume's own image, both from a warm page cache, as MB/s and their ratio.
// Usage: winsim_storage_read_bench [DIR] [MiB] (see testbed/bench_run/bench_run.h).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testbed/bench_run/bench_run.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/storage_handle.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  bench_options options{};
  bench_parse(argc, argv, "winsim_storage_read_bench",
              "Sequential 64 KiB reads of a volume through the storage layer against pread on its image.", &options);
  constexpr std::size_t kBlock = 64 * 1024;
  // A whole number of MiB, so it is a multiple of kBlock: 1 MiB is 16 blocks. Both read loops
  // therefore end exactly at size and can treat a short block as a failure.
  const std::uint64_t size = options.mib * 1024 * 1024;
  // Decimal megabytes, as the printed rates use: 64 MiB counts as 67.108864 MB.
  const double mb = static_cast<double>(size) / 1e6;
  // The volume image and the machine's few small files.
  const fs::path root = bench_scratch(&options, "winsim-storage-bench", size + 16 * 1024 * 1024);
  // Set before the first storage call of the process, so that V: resolves inside the scratch
  // machine.
  setenv("WINSIM_ROOT", root.c_str(), 1);

  try {
    testbed::BuildRandomVolumeMachine(root, size);
  } catch (const std::exception& e) {
    bench_fail("cannot build the machine: %s", e.what());
  }
  bench_check();

  winsim::AlignedBuffer block(kBlock);
  // Opens the image anew on each call, so the open and close are part of the timed pass. A read
  // error or short read stops the loop with at below size, which makes the result false.
  auto readImage = [&] {
    const int fd = ::open((root / "vol.img").c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::uint64_t at = 0;
    while (at < size && ::pread(fd, block.data(), kBlock, static_cast<off_t>(at)) == static_cast<ssize_t>(kBlock)) at += kBlock;
    ::close(fd);
    return at >= size;
  };
  // Passes no offset to ReadFile, so the handle's own position has to advance block by block. The
  // sum of done is not needed, because anything but a full block ends the pass as a failure.
  auto readLayer = [&] {
    winsim::StorageHandle h;
    if (winsim::CreateFileW(L"\\\\.\\V:", winsim::kGenericRead, 3, winsim::kOpenExisting, 0, &h) != 0) return false;
    for (std::uint64_t at = 0; at < size; at += kBlock) {
      std::uint32_t done = 0;
      if (winsim::ReadFile(h, block.data(), kBlock, &done) != 0 || done != kBlock) return false;
    }
    return true;
  };
  // Warms the page cache and the machine.
  if (!readImage()) bench_fail("cannot read the image %s", (root / "vol.img").c_str());
  if (!readLayer()) bench_fail("cannot read the volume through the storage layer");
  // Best rate of three passes, index 0 for pread and 1 for the layer. The maximum drops passes
  // slowed by other load, and alternating the two readers exposes both to similar conditions.
  double best[2] = {0, 0};
  for (int pass = 0; pass < 3; ++pass) {
    bench_check();
    auto t = Clock::now();
    if (!readImage()) bench_fail("cannot read the image %s", (root / "vol.img").c_str());
    best[0] = std::max(best[0], mb / SecondsSince(t));
    bench_check();
    t = Clock::now();
    if (!readLayer()) bench_fail("cannot read the volume through the storage layer");
    best[1] = std::max(best[1], mb / SecondsSince(t));
  }
  std::printf("pread on the image:     %8.1f MB/s\n", best[0]);
  std::printf("through the layer:      %8.1f MB/s\n", best[1]);
  std::printf("layer / pread:          %8.3f\n", best[1] / best[0]);
  return 0;
}
