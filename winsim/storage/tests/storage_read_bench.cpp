// Sequential 64 KiB reads of a volume through the storage layer ("\\.\V:", ReadFile) against pread on
// the volume's own image, both from a warm page cache, as MB/s and their ratio.
// Usage: winsim_storage_read_bench [DIR] [MiB] (default: the temp dir, 1024 MiB).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testbed/mkmachine/machine_builder.h"
#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/storage_handle.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  constexpr std::size_t kBlock = 64 * 1024;
  const std::uint64_t size = mib * 1024 * 1024;
  const double mb = static_cast<double>(size) / 1e6;
  const fs::path root = base / ("winsim-storage-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  setenv("WINSIM_ROOT", root.c_str(), 1);

  try {
    testbed::BuildRandomVolumeMachine(root, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }

  winsim::AlignedBuffer block(kBlock);
  auto readImage = [&] {
    const int fd = ::open((root / "vol.img").c_str(), O_RDONLY);
    for (std::uint64_t at = 0; at < size; at += kBlock)
      if (::pread(fd, block.data(), kBlock, static_cast<off_t>(at)) != static_cast<ssize_t>(kBlock)) return false;
    ::close(fd);
    return true;
  };
  auto readLayer = [&] {
    winsim::StorageHandle h;
    if (winsim::CreateFileW(L"\\\\.\\V:", winsim::kGenericRead, 3, winsim::kOpenExisting, 0, &h) != 0) return false;
    for (std::uint64_t at = 0; at < size; at += kBlock) {
      std::uint32_t done = 0;
      if (winsim::ReadFile(h, block.data(), kBlock, &done) != 0 || done != kBlock) return false;
    }
    return true;
  };
  if (!readImage() || !readLayer()) return 4;  // warm the page cache and the machine
  double best[2] = {0, 0};
  for (int pass = 0; pass < 3; ++pass) {
    auto t = Clock::now();
    if (!readImage()) return 5;
    best[0] = std::max(best[0], mb / SecondsSince(t));
    t = Clock::now();
    if (!readLayer()) return 6;
    best[1] = std::max(best[1], mb / SecondsSince(t));
  }
  std::printf("pread on the image:     %8.1f MB/s\n", best[0]);
  std::printf("through the layer:      %8.1f MB/s\n", best[1]);
  std::printf("layer / pread:          %8.3f\n", best[1] / best[0]);
  fs::remove_all(root);
  return 0;
}
