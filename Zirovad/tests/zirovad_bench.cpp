// zirovad_bench [DIR]: Zirovad.exe on a 2 TiB sparse NTFS volume (4 KiB clusters) whose allocation is
// fragmented cluster by cluster and whose shadow storage holds two stores, the older with about 10 GiB
// of copied blocks: its wall time and peak resident memory, against reading the same $Bitmap data of
// both snapshots and the same store blocks with dd (the I/O floor), both from a warm page cache.
// DIR is an existing folder for the scratch data (default: $TMPDIR, else /tmp), removed afterwards,
// also when the run fails or is interrupted. Exit code 0 after the run, 1 on a failure, 2 for a bad
// command line.
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "testbed/vss_image/vss_image_builder.h"

namespace fs = std::filesystem;
namespace vss = testbed::vss;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kProgram[] = "zirovad_bench";
constexpr char kGuid[] = "{2b000000-0000-4000-8000-0000000002b0}";
constexpr std::int64_t kVolumeSize = std::int64_t{2} << 40;
constexpr std::int64_t kCluster = 4096;
constexpr std::int64_t kCopiedBlocks = (std::int64_t{10} << 30) / vss::kBlockSize;  // 10 GiB
constexpr std::uint64_t kScratchBytes = std::uint64_t{2} << 30;
const char* const kStoreFiles[] = {"{b1000000-0000-4000-8000-0000000000b1}{3808876b-c176-4e48-b7ae-04046e6cc752}",
                                   "{b1000000-0000-4000-8000-0000000000b2}{3808876b-c176-4e48-b7ae-04046e6cc752}"};

fs::path g_scratch;
volatile sig_atomic_t g_signal = 0;

void OnSignal(int signal) { g_signal = signal; }

// Between steps: an interrupting signal removes the scratch data and ends the run with that signal.
void CheckSignal() {
  if (g_signal == 0) return;
  std::error_code ignored;
  fs::remove_all(g_scratch, ignored);
  std::fprintf(stderr, "%s: interrupted, scratch data removed\n", kProgram);
  ::signal(g_signal, SIG_DFL);
  ::raise(g_signal);
}

[[noreturn]] void Fail(const std::string& cause) {
  std::error_code ignored;
  fs::remove_all(g_scratch, ignored);
  std::fprintf(stderr, "%s: %s\n", kProgram, cause.c_str());
  std::exit(1);
}

testbed::CommandResult Run(const std::string& what, const std::vector<std::string>& argv) {
  testbed::CommandResult r = testbed::RunProgram(argv);
  if (r.exitCode != 0) Fail(what + " failed (" + std::to_string(r.exitCode) + "): " + r.err + r.out);
  CheckSignal();
  return r;
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Marks pseudo-random clusters allocated in $Bitmap's data (one run: mkntfs lays it out whole), from
// `first` on: the allocation fragmented cluster by cluster, as a badly fragmented volume's is.
void FragmentAllocation(const fs::path& image, std::int64_t bitmapOffset, std::int64_t first, std::int64_t bytes,
                        unsigned seed) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<char> piece(1 << 20);
  for (std::int64_t at = first / 8; at < first / 8 + bytes; at += static_cast<std::int64_t>(piece.size())) {
    file.seekg(bitmapOffset + at);
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const std::uint64_t r = random();
      for (int k = 0; k < 8; ++k) piece[i + k] = static_cast<char>(piece[i + k] | static_cast<char>(r >> (8 * k)));
    }
    file.seekp(bitmapOffset + at);
    file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  if (!file) Fail("cannot write the allocation into " + image.string());
}

struct Snapshot {
  std::string id, set, device;
};

Snapshot TakeSnapshot(const fs::path& work, const std::string& name) {
  Run("the snapshot tool", {"/usr/bin/env", "-C", work.string(), (work / "drevik-2008-r2-x64.exe").string(), "-p", "-nw",
                            "-script=" + name + ".cmd", std::string("\\\\?\\Volume") + kGuid + "\\"});
  Snapshot s;
  std::ifstream script(work / (name + ".cmd"));
  for (std::string line; std::getline(script, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.rfind("SET SHADOW_ID_1=", 0) == 0) s.id = line.substr(16);
    if (line.rfind("SET SHADOW_SET_ID=", 0) == 0) s.set = line.substr(18);
    if (line.rfind("SET SHADOW_DEVICE_1=", 0) == 0) s.device = line.substr(20);
  }
  if (s.id.empty()) Fail("the snapshot tool wrote no script");
  return s;
}

// A store of the volume: `copied` blocks spread over the volume, a few left unprotected.
vss::Store MakeStore(int n, const Snapshot& snapshot, std::int64_t copied, std::int64_t stride) {
  vss::Store s = vss::NumberedStore(n, kVolumeSize, {}, {});
  s.copyId = vss::MakeGuid(snapshot.id);
  s.copySetId = vss::MakeGuid(snapshot.set);
  for (std::int64_t i = 0; i < copied; ++i) s.changedOffsets.push_back(i * stride * vss::kBlockSize);
  for (std::int64_t b = 0; b < 4096; ++b) s.unprotectedBlocks.push_back(b * 32768 + 7);
  s.writeData = false;  // 10 GiB of copies stay holes: only the block lists are read
  return s;
}

// Reads the byte ranges with dd (a block of 1 MiB), the same bytes Zirovad's reads come to.
double DdSeconds(const std::vector<std::pair<fs::path, std::pair<std::int64_t, std::int64_t>>>& ranges) {
  const Clock::time_point t = Clock::now();
  for (const auto& [image, range] : ranges)
    Run("dd", {"dd", "if=" + image.string(), "of=/dev/null", "bs=1M", "iflag=skip_bytes,count_bytes",
               "skip=" + std::to_string(range.first), "count=" + std::to_string(range.second), "status=none"});
  return SecondsSince(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("usage: %s [DIR]\n"
                "Zirovad.exe on a 2 TiB sparse NTFS volume with a fragmented allocation and about 10 GiB of\n"
                "copied blocks in its shadow storage, against dd reading the same bitmap and store blocks.\n"
                "DIR: an existing folder for the scratch data (default: $TMPDIR, else /tmp), removed afterwards,\n"
                "also when the run fails or is interrupted. Exit code 0 after the run, 1 on a failure, 2 for a\n"
                "bad command line.\n",
                kProgram);
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  std::error_code error;
  if (argc > 2 || base.string().rfind("-", 0) == 0 || !fs::is_directory(base, error)) {
    std::fprintf(stderr, "%s: expected one existing folder (see %s --help)\n", kProgram, kProgram);
    return 2;
  }
  struct statvfs space;
  if (::statvfs(base.c_str(), &space) != 0 ||
      static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < kScratchBytes) {
    std::fprintf(stderr, "%s: %s has less than %llu MiB free\n", kProgram, base.c_str(),
                 static_cast<unsigned long long>(kScratchBytes >> 20));
    return 1;
  }
  g_scratch = base / ("zirovad-bench-" + std::to_string(::getpid()));
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, OnSignal);
  const fs::path root = g_scratch / "machine", work = g_scratch / "work";
  fs::create_directories(work);
  ::setenv("WINSIM_ROOT", root.c_str(), 1);

  try {
    // The volume: mkmachine's sparse 2 TiB NTFS, the two store files and a paging file.
    const fs::path description = g_scratch / "machine.json";
    std::string files = R"({"path": "pagefile.sys", "size": "1MiB"})";
    for (const char* store : kStoreFiles)
      files += std::string(R"(, {"path": "System Volume Information\\)") + store + R"(", "size": "1MiB"})";
    testbed::WriteAll(description, std::string(R"({"name": "zirovad-bench", "disks": [{"size": "2049GiB", "table": "gpt",
        "partitions": [{"start": "1MiB", "size": "2TiB", "type": "basic", "uuid": ")") + std::string(kGuid + 1, 36) +
                                       R"(", "volume": {"cluster_size": 4096, "mounts": ["B:\\"], "files": [)" + files +
                                       "]}}]}]}");
    testbed::BuildMachine(description, root);
    CheckSignal();
    const fs::path image = vss::VolumeImage(root, vss::MakeGuid(kGuid));
    const std::vector<testbed::disk_tools::NtfsRun> bitmapRuns = testbed::disk_tools::NtfsinfoRunlist(image, "/$Bitmap");
    if (bitmapRuns.size() != 1) Fail("$Bitmap is not in one run");
    const std::int64_t bitmapOffset = bitmapRuns[0].lcn * kCluster;
    const std::int64_t bitmapBytes = kVolumeSize / kCluster / 8;
    // Fragmented from the first GiB on (the file system's own files lie before), then L; new
    // allocations in one more stretch, then C.
    FragmentAllocation(image, bitmapOffset, (std::int64_t{1} << 30) / kCluster, bitmapBytes / 2, 1);
    testbed::InstallSnapshotTool(work);
    const Snapshot last = TakeSnapshot(work, "last");
    FragmentAllocation(image, bitmapOffset, kVolumeSize / 2 / kCluster, bitmapBytes / 8, 2);
    const Snapshot current = TakeSnapshot(work, "current");

    // The stores, in free space far into the volume; L's with the 10 GiB of copied blocks.
    vss::VolumeDesign design;
    design.volumeId = design.storageVolumeId = vss::MakeGuid(kGuid);
    design.areaOffset = kVolumeSize - (std::int64_t{64} << 30);
    const std::int64_t blocks = kVolumeSize / vss::kBlockSize;
    design.stores = {MakeStore(1, last, kCopiedBlocks, blocks / kCopiedBlocks), MakeStore(2, current, 1000, 97)};
    const vss::Layout layout = vss::WriteShadowStorage(image, design);
    CheckSignal();
    {
      std::ofstream listing(work / "snapshots.txt", std::ios::binary);
      listing << Run("the snapshot tool's listing",
                     {"/usr/bin/env", "-C", work.string(), (work / "drevik-2008-r2-x64.exe").string(), "-q"})
                     .out;
    }

    // Zirovad.exe twice (the first warms the page cache), as the agent starts it.
    const std::string command = "cd '" + work.string() + "' && '" + std::string(ZIROVAD_PATH) + "' '\\\\?\\Volume" +
                                kGuid + "\\' " + last.id + " " + current.id +
                                " -lf Zirovad_bench_log.txt -of bench_delta.bin > /dev/null";
    double zirovadSeconds = 0;
    long peakKb = 0;
    for (int pass = 0; pass < 2; ++pass) {
      const Clock::time_point t = Clock::now();
      const testbed::CommandResult r = testbed::RunCommand(command);
      zirovadSeconds = SecondsSince(t);
      peakKb = r.peakRssKb;
      if (r.exitCode != 0) Fail("Zirovad.exe ended with " + std::to_string(r.exitCode) + "; see its log in " + work.string());
      CheckSignal();
    }

    // The floor: the $Bitmap data of both snapshots and the shadow storage's blocks (catalog, headers,
    // block lists and bitmaps), read twice with dd.
    const auto copyImage = [&](const Snapshot& s) {
      return root / "shadow_copies" / (s.device.substr(s.device.rfind('\\') + 1) + ".img");
    };
    const auto storeBlocks = [&](std::int64_t from, const vss::StoreLayout& store) {
      return std::make_pair(from, store.data.front() - from);
    };
    const std::vector<std::pair<fs::path, std::pair<std::int64_t, std::int64_t>>> ranges = {
        {copyImage(last), {bitmapOffset, bitmapBytes}},
        {copyImage(current), {bitmapOffset, bitmapBytes}},
        {image, storeBlocks(layout.catalog.front(), layout.stores[0])},
        {image, storeBlocks(layout.stores[1].header, layout.stores[1])}};
    double ddSeconds = DdSeconds(ranges);
    ddSeconds = DdSeconds(ranges);
    std::int64_t floorBytes = 0;
    for (const auto& r : ranges) floorBytes += r.second.second;

    const std::string log = testbed::ReadAll(work / "Zirovad_bench_log.txt");
    const std::size_t time = log.rfind("All program time: ");
    std::printf("volume: 2 TiB, 4 KiB clusters, %lld blocks copied in the older store\n",
                static_cast<long long>(kCopiedBlocks));
    std::printf("Zirovad.exe:          %8.2f s wall, %ld MiB peak RSS\n", zirovadSeconds, peakKb / 1024);
    if (time != std::string::npos) std::printf("  its own report:%s", log.substr(time + 17, log.find('\n', time) - time - 16).c_str());
    std::printf("dd of the same bytes: %8.2f s (%lld MiB)\n", ddSeconds, static_cast<long long>(floorBytes >> 20));
    std::printf("Zirovad / dd:         %8.2f\n", zirovadSeconds / ddSeconds);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  fs::remove_all(g_scratch, error);
  return 0;
}
