// Write and read-back throughput of the store against a plain sequential file write of the same
// bytes on the same disk (then fsync), and a read of that file from the page cache in 128 KiB
// reads. Read-back compares every block's bytes (outside the timed reads).
// Usage: rerid_store_bench [DIR] [MiB] (see bench_run.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/bench_run/bench_run.h"
#include "../test_keys.h"
#include "db/db.h"
#include "db/store_create.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using rerid::testing::key_of;

// Both readings come from a monotonic clock, so setting the system time during a run cannot
// distort an interval.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The store error as one line.
template <typename Error>
std::string one_line(const Error& error) {
  std::string text = error.display();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bench_options options;
  bench_parse(argc, argv, "rerid_store_bench",
              "The store engine's write and read-back rates against a plain sequential write.", &options);
  constexpr size_t kBlock = 64 * 1024;
  // Each MiB gives exactly 16 blocks, so the division leaves no remainder.
  const uint64_t blocks = options.mib * 1024 * 1024 / kBlock;
  // Rates use decimal megabytes: 16 blocks are 1048576 bytes, which count as 1.048576 MB.
  const double mb = static_cast<double>(blocks * kBlock) / 1e6;
  // The plain file goes before the store is written: room for the blocks and the store's own files.
  const fs::path work = bench_scratch(&options, "rerid-bench", options.mib * 1024 * 1024 / 4 * 5 + 64ULL * 1024 * 1024);
  std::vector<uint8_t> data(kBlock);
  // The cast keeps the low byte, so the values run 7, 138, 13 (269 - 256) and so on, and the
  // sequence repeats every 256 bytes.
  for (size_t i = 0; i < kBlock; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);

  // Plain sequential file, synced at the end.
  const fs::path plainFile = work / "plain";
  // The clock starts before the open, so creating the file, the sync and the close all count
  // towards the plain time.
  auto t = Clock::now();
  const int fd = ::open(plainFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) bench_fail("%s: %s", plainFile.c_str(), std::strerror(errno));
  for (uint64_t n = 0; n < blocks; ++n) {
    bench_check();
    // A write may accept fewer bytes than asked; the loop continues from the first unwritten byte,
    // and an interrupted call is retried at the same offset.
    for (size_t done = 0; done < data.size();) {
      const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) bench_fail("%s: %s", plainFile.c_str(), std::strerror(errno));
      done += static_cast<size_t>(w);
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) bench_fail("%s: %s", plainFile.c_str(), std::strerror(errno));
  const double plain = mb / seconds_since(t);

  // The same file read back while its pages are still cached.
  double cached = 0;
  {
    const int in = ::open(plainFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) bench_fail("%s: %s", plainFile.c_str(), std::strerror(errno));
    std::vector<uint8_t> buffer(128 * 1024);
    uint64_t total = 0;
    t = Clock::now();
    for (;;) {
      bench_check();
      const ssize_t r = ::read(in, buffer.data(), buffer.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) bench_fail("%s: %s", plainFile.c_str(), std::strerror(errno));
      if (r == 0) break;
      // Reads may come back short, so the bytes are summed and checked against the full length
      // once the timing has ended.
      total += static_cast<uint64_t>(r);
    }
    cached = mb / seconds_since(t);
    ::close(in);
    if (total != blocks * kBlock) bench_fail("%s: read %llu bytes back", plainFile.c_str(), static_cast<unsigned long long>(total));
  }
  fs::remove(plainFile);

  const fs::path root = work / "store";
  // The root has to exist before the builder's path is opened below.
  if (auto made = rerid::db::store_create::create_store_root(root, {}, {}); !made.ok())
    bench_fail("cannot create the store: %s", one_line(made.error()).c_str());
  rerid::db::DBBuilder b;
  b.path(root.string());
  double write_rate = 0, read_rate = 0;
  {
    // The handle lives only in this block, so it is destroyed before the store is opened again for
    // reading.
    auto db = rerid::db::DB::open(b);
    if (!db.ok()) bench_fail("cannot open the store: %s", one_line(db.error()).c_str());
    t = Clock::now();
    for (uint64_t n = 0; n < blocks; ++n) {
      bench_check();
      // Only the first byte varies, as n modulo 256: blocks 0 and 256 have equal contents under
      // the keys for 0 and 256.
      data[0] = static_cast<uint8_t>(n);
      if (auto written = (*db)->append_block(key_of(n), data); !written.ok())
        bench_fail("block %llu: %s", static_cast<unsigned long long>(n), one_line(written.error()).c_str());
    }
    // The flush falls inside the timed span, as the fsync does for the plain file.
    if (auto flushed = (*db)->flush(); !flushed.ok()) bench_fail("flush: %s", one_line(flushed.error()).c_str());
    write_rate = mb / seconds_since(t);
  }
  {
    auto db = rerid::db::DB::open(b);
    if (!db.ok()) bench_fail("cannot open the store again: %s", one_line(db.error()).c_str());
    double reading = 0;
    for (uint64_t n = 0; n < blocks; ++n) {
      bench_check();
      t = Clock::now();
      auto r = (*db)->read_block(key_of(n));
      // The clock restarts for each block and only the read calls are summed, so the read rate
      // divides by this sum and not by the loop's whole duration.
      reading += seconds_since(t);
      if (!r.ok())
        bench_fail("reading block %llu: %s", static_cast<unsigned long long>(n), one_line(r.error()).c_str());
      // Rebuilds the contents written for block n; this must stay in step with the write loop, or
      // intact blocks would be reported as wrong.
      data[0] = static_cast<uint8_t>(n);
      // A successful result can still hold no block, so presence is tested before the bytes are
      // compared.
      if (!r->has_value() || **r != data) bench_fail("block %llu read back wrong", static_cast<unsigned long long>(n));
    }
    read_rate = mb / reading;
  }
  std::printf("plain sequential write: %.1f MB/s\n", plain);
  std::printf("page-cache read:        %.1f MB/s\n", cached);
  // A ratio below 1 means the store was slower: 200 MB/s against a plain 400 MB/s prints 0.50.
  std::printf("store write + flush:    %.1f MB/s (ratio %.2f to the plain write)\n", write_rate, write_rate / plain);
  std::printf("store read-back:        %.1f MB/s (ratio %.2f to the page-cache read)\n", read_rate, read_rate / cached);
  return 0;
}
