// Write and read-back throughput of the store against a plain sequential file write of the same
// bytes on the same disk. Usage: rerid_store_bench [DIR] [MiB] (default: the temp dir, 1024 MiB).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../test_keys.h"
#include "db/db.h"
#include "db/store_create.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using rerid::testing::key_of;

// Uses the steady clock, so a change of the system time during a run cannot distort a rate.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// Times the plain write, the store write and the store read in turn. Each failing step returns its
// own code, from 2 to 8, so the exit status tells where a run stopped.
int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  constexpr size_t kBlock = 64 * 1024;
  // Whole blocks only: 1024 MiB gives 16384 blocks of 64 KiB. The rates use decimal megabytes, so
  // the same run counts as about 1073.7 MB.
  const uint64_t blocks = mib * 1024 * 1024 / kBlock;
  const double mb = static_cast<double>(blocks * kBlock) / 1e6;
  // The process id keeps parallel runs in the same base directory apart, and the final remove_all
  // deletes only this directory.
  const fs::path work = base / ("rerid-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::vector<uint8_t> data(kBlock);
  for (size_t i = 0; i < kBlock; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);

  // Plain sequential file, synced at the end.
  auto t = Clock::now();
  const int fd = ::open((work / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (uint64_t n = 0; n < blocks; ++n)
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 2;
  ::fsync(fd);
  ::close(fd);
  // The clock is read after fsync, so the baseline includes the sync, just as the store's figure
  // includes its flush.
  const double plain = mb / seconds_since(t);

  const fs::path root = work / "store";
  if (!rerid::db::store_create::create_store_root(root, {}, {}).ok()) return 3;
  rerid::db::DBBuilder b;
  b.path(root.string());
  double write_rate = 0, read_rate = 0;
  {
    auto db = rerid::db::DB::open(b);
    if (!db.ok()) return 4;
    t = Clock::now();
    for (uint64_t n = 0; n < blocks; ++n) {
      // Changes the first byte so that neighbouring blocks differ; the contents repeat after 256
      // blocks.
      data[0] = static_cast<uint8_t>(n);
      if (!(*db)->append_block(key_of(n), data).ok()) return 5;
    }
    if (!(*db)->flush().ok()) return 6;
    write_rate = mb / seconds_since(t);
  }
  {
    // The writing store was released at the end of its scope, so this open starts from what is on
    // disk.
    auto db = rerid::db::DB::open(b);
    if (!db.ok()) return 7;
    t = Clock::now();
    for (uint64_t n = 0; n < blocks; ++n) {
      auto r = (*db)->read_block(key_of(n));
      // Only presence and size are checked, which keeps a byte comparison out of the timed loop.
      if (!r.ok() || !r->has_value() || (*r)->size() != kBlock) return 8;
    }
    read_rate = mb / seconds_since(t);
  }
  std::printf("plain sequential write: %.1f MB/s\n", plain);
  std::printf("store write + flush:    %.1f MB/s (ratio %.2f)\n", write_rate, write_rate / plain);
  std::printf("store read-back:        %.1f MB/s (ratio %.2f)\n", read_rate, read_rate / plain);
  fs::remove_all(work);
  return 0;
}
