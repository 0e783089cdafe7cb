// change-detect [--fixture NAME] FIRST SECOND: the agent's change detection over two images of an NTFS
// fixture's volume (NAME, "ntfs-c4k" by default; each image a copy of that volume, such as one
// changed with ntfscp and given new LSNs with the image editor). On a machine root of its own it lays
// FIRST onto the volume and runs a first backup (no previous LSN file), then lays SECOND onto it and
// runs an incremental one with the first one's LSN file, and prints the second's result:
//   "First backup: N clusters"
//   "Final bitmap: N of M clusters: a-b,c,..." (the clusters to send, as ascending runs)
// change-detect --machine ROOT [--previous LSN] --lsn NEW: one pass on a shadow copy of the C: volume
// of the built machine ROOT as it stands, a first backup's without --previous, writing its LSN file to
// NEW, for measurements; prints "Pass: N of M clusters, R records, T s, cpu C s" (T and C the pass
// alone, the reader's opening included, the copy's making not).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/change_detection/change_detection_request.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/cli/command_line.h"
#include "winsim/storage/shadow_copies.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: change-detect [--fixture NAME] FIRST SECOND\n"
    "  Runs a first backup's change detection on FIRST, then an incremental one on SECOND with the\n"
    "  first one's LSN file, both images of the C: volume of NTFS fixture NAME (default ntfs-c4k),\n"
    "  and prints \"Final bitmap: N of M clusters: <runs>\" for SECOND.\n"
    "usage: change-detect --machine ROOT [--previous LSN] --lsn NEW\n"
    "  Runs one pass on a shadow copy of the C: volume of machine ROOT as it stands (an incremental one\n"
    "  with --previous), writes its LSN file to NEW and prints \"Pass: N of M clusters, R records, T s, cpu C s\".\n";

// "a-b,c,..." of the set bits.
std::string Runs(const CChunkBitmap& bitmap) {
  std::string out;
  const std::int64_t size = bitmap.GetSize();
  for (std::int64_t i = 0; i < size;) {
    if (!bitmap.Get(i)) {
      ++i;
      continue;
    }
    std::int64_t end = i;
    while (end + 1 < size && bitmap.Get(end + 1)) ++end;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
    if (end > i) out += '-' + std::to_string(end);
    i = end + 1;
  }
  return out;
}

// One pass of the agent's change detection over `device`; none after a failure line, which starts with
// `what`.
struct Pass {
  std::unique_ptr<CChunkBitmap> changed;
  std::uint64_t records = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // user and system
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::optional<Pass> Detect(const winsim::cli::Tool& tool, const std::string& what, const std::wstring& volumeName,
                           const std::wstring& device, const fs::path& work, const fs::path& previousLsn,
                           const fs::path& newLsn) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = CpuSeconds();
  newNTFS reader(device);
  if (reader.clusterCount() == 0 || reader.recordCount() == 0) {
    tool.Fail(what + ": the NTFS reader cannot read the volume");
    return std::nullopt;
  }
  CLsnFile previous, next;
  if (!previousLsn.empty() && (!previous.initialize() || !previous.open(previousLsn.wstring()))) {
    tool.Fail("cannot open the LSN file " + previousLsn.string());
    return std::nullopt;
  }
  {
    // The new LSN file starts as the agent's scratch copy does: the previous one (zeros without one),
    // one LSN per record.
    std::error_code error;
    if (!previousLsn.empty()) fs::copy_file(previousLsn, newLsn, fs::copy_options::overwrite_existing, error);
    else fs::remove(newLsn, error);
    if (!error) {
      std::ofstream{newLsn, std::ios::binary | std::ios::app};
      fs::resize_file(newLsn, reader.recordCount() * 8, error);
    }
    if (error) {
      tool.Fail("cannot make the LSN file " + newLsn.string() + ": " + error.message());
      return std::nullopt;
    }
  }
  if (!next.initialize() || !next.open(newLsn.wstring())) {
    tool.Fail("cannot open the LSN file " + newLsn.string());
    return std::nullopt;
  }
  ChangeDetectionRequest request(volumeName, "{5e1f0000-0000-1000}", previous, next, nullptr, {}, true, nullptr);
  request.agentFolder = work.wstring() + L"/";
  ChangeDetectionResult detected =
      request.DetectChangedBlocks({.reader = reader, .ignorePath = (work / "ignorebitmap").wstring(),
                                   .previousIgnorePath = (work / "ignorebitmap_last").wstring()});
  next.CloseViews();
  previous.CloseViews();
  if (!detected.ok || !detected.changed) {
    tool.Fail(what + ": change detection failed");
    return std::nullopt;
  }
  return Pass{std::move(detected.changed), reader.recordCount(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuSeconds() - cpuStart};
}

class Passes {
 public:
  Passes(const winsim::cli::Tool& tool, testbed::NtfsFixture volume, fs::path work)
      : tool_(tool), volume_(std::move(volume)), work_(std::move(work)) {}

  // Lays `image` onto the volume and runs one pass on a shadow copy of it; `previousLsn` empty: no
  // previous LSN file. Null after a failure line.
  std::unique_ptr<CChunkBitmap> Run(const fs::path& image, const fs::path& previousLsn, const fs::path& newLsn) {
    std::error_code error;
    if (fs::file_size(image, error) != fs::file_size(volume_.image) || error) {
      tool_.Fail(image.string() + " is not an image of the fixture's volume (" +
                 std::to_string(fs::file_size(volume_.image)) + " bytes)");
      return nullptr;
    }
    if (!fs::copy_file(image, volume_.image, fs::copy_options::overwrite_existing, error)) {
      tool_.Fail("cannot lay " + image.string() + " onto the volume: " + error.message());
      return nullptr;
    }
    winsim::storage::ShadowCopy copy;
    if (const winsim::WinError e = winsim::storage::CreateShadowCopy(volume_.volumeName, &copy); e != 0) {
      tool_.FailWin32("CreateShadowCopy", e);
      return nullptr;
    }
    std::optional<Pass> pass =
        Detect(tool_, image.string(), volume_.volumeName, L"\\\\?\\GLOBALROOT" + copy.DevicePath(), work_, previousLsn,
               newLsn);
    return pass ? std::move(pass->changed) : nullptr;
  }

 private:
  const winsim::cli::Tool& tool_;
  testbed::NtfsFixture volume_;
  fs::path work_;
};

// --machine: one pass on a shadow copy of the built machine's C: volume, removed afterwards. The copy
// matters: on a writable volume the reader reads record by record, not through its window.
int RunOnMachine(const winsim::cli::Tool& tool, const fs::path& machine, const fs::path& previousLsn,
                 const fs::path& newLsn) {
  testbed::TempMachineRoot root(machine);
  const testbed::NtfsFixture volume = testbed::MachineVolumeC(machine);
  winsim::storage::ShadowCopy copy;
  if (const winsim::WinError e = winsim::storage::CreateShadowCopy(volume.volumeName, &copy); e != 0)
    return tool.FailWin32("CreateShadowCopy", e);
  const std::wstring device = L"\\\\?\\GLOBALROOT" + copy.DevicePath();
  testbed::TempDir work("change-detect");
  const std::optional<Pass> pass =
      Detect(tool, machine.string(), volume.volumeName, device, work.path(), previousLsn, newLsn);
  winsim::storage::DeleteShadowCopy(copy.number);
  if (!pass) return winsim::cli::kExitFailure;
  std::printf("Pass: %lld of %lld clusters, %llu records, %.3f s, cpu %.3f s\n",
              static_cast<long long>(pass->changed->Count()), static_cast<long long>(pass->changed->GetSize()),
              static_cast<unsigned long long>(pass->records), pass->seconds, pass->cpuSeconds);
  return winsim::cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("change-detect", kUsage);
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    std::string fixture = "ntfs-c4k";
    std::vector<fs::path> images;
    std::optional<fs::path> machine;
    fs::path previousLsn, newLsn;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--fixture" || a == "--machine" || a == "--previous" || a == "--lsn") {
        if (++i == args.size()) return tool.BadCommandLine(a + " needs a value");
        if (a == "--fixture") fixture = args[i];
        else if (a == "--machine") machine = fs::absolute(args[i]);
        else if (a == "--previous") previousLsn = fs::absolute(args[i]);
        else newLsn = fs::absolute(args[i]);
      } else if (!a.empty() && a[0] == '-') {
        return tool.BadCommandLine("unknown option " + a);
      } else {
        images.emplace_back(fs::absolute(a));
      }
    }
    if (machine) {
      if (!images.empty() || newLsn.empty()) return tool.BadCommandLine("--machine takes --lsn NEW and no images");
      if (!fs::is_directory(*machine)) return tool.Fail(machine->string() + ": no such machine root");
      if (!previousLsn.empty() && !fs::is_regular_file(previousLsn))
        return tool.Fail(previousLsn.string() + ": no such LSN file");
      CLogManager::GetInstance().SelectChannel(kChannelAgent);  // the agent's lines stay in memory
      return RunOnMachine(tool, *machine, previousLsn, newLsn);
    }
    if (!previousLsn.empty() || !newLsn.empty()) return tool.BadCommandLine("--previous and --lsn go with --machine");
    if (images.size() != 2) return tool.BadCommandLine("give two images");
    for (const fs::path& image : images)
      if (!fs::is_regular_file(image)) return tool.Fail(image.string() + ": no such image");
    CLogManager::GetInstance().SelectChannel(kChannelAgent);  // the agent's lines stay in memory
    testbed::TempMachineRoot root;
    Passes passes(tool, testbed::InstallNtfsFixture(fixture, root.path()), root.path());
    const fs::path firstLsn = root.path() / "lsn_first", secondLsn = root.path() / "lsn_second";
    const std::unique_ptr<CChunkBitmap> first = passes.Run(images[0], {}, firstLsn);
    if (!first) return winsim::cli::kExitFailure;
    std::printf("First backup: %lld clusters\n", static_cast<long long>(first->Count()));
    const std::unique_ptr<CChunkBitmap> second = passes.Run(images[1], firstLsn, secondLsn);
    if (!second) return winsim::cli::kExitFailure;
    std::printf("Final bitmap: %lld of %lld clusters: %s\n", static_cast<long long>(second->Count()),
                static_cast<long long>(second->GetSize()), Runs(*second).c_str());
    return winsim::cli::kExitSuccess;
  });
}
