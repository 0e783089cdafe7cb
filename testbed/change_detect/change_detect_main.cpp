// change-detect [--fixture NAME] FIRST SECOND: the agent's change detection over two images of an NTFS
// fixture's volume (NAME, "ntfs-c4k" by default; each image a copy of that volume, such as one
// changed with ntfscp and given new LSNs with the image editor). On a machine root of its own it lays
// FIRST onto the volume and runs a first backup (no previous LSN file), then lays SECOND onto it and
// runs an incremental one with the first one's LSN file, and prints the second's result:
//   "First backup: N clusters"
//   "Final bitmap: N of M clusters: a-b,c,..." (the clusters to send, as ascending runs)
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/change_detection/change_detection_request.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "winsim/cli/command_line.h"
#include "winsim/storage/shadow_copies.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: change-detect [--fixture NAME] FIRST SECOND\n"
    "  Runs a first backup's change detection on FIRST, then an incremental one on SECOND with the\n"
    "  first one's LSN file, both images of the C: volume of NTFS fixture NAME (default ntfs-c4k),\n"
    "  and prints \"Final bitmap: N of M clusters: <runs>\" for SECOND.\n";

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

class Passes {
 public:
  Passes(const winsim::cli::Tool& tool, testbed::NtfsFixture volume, fs::path work)
      : tool_(tool), volume_(std::move(volume)), work_(std::move(work)) {}

  // Lays `image` onto the volume and runs one pass; `previousLsn` empty: no previous LSN file.
  // Null after a failure line.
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
    newNTFS reader(L"\\\\?\\GLOBALROOT" + copy.DevicePath());
    if (reader.clusterCount() == 0 || reader.recordCount() == 0) {
      tool_.Fail(image.string() + ": the NTFS reader cannot read the volume");
      return nullptr;
    }
    CLsnFile previous, next;
    if (!previousLsn.empty() && (!previous.initialize() || !previous.open(previousLsn.wstring()))) {
      tool_.Fail("cannot open the LSN file " + previousLsn.string());
      return nullptr;
    }
    {
      // The new LSN file starts as zeros, one LSN per record.
      std::FILE* file = std::fopen(newLsn.c_str(), "wb");
      if (file == nullptr || std::fseek(file, static_cast<long>(reader.recordCount() * 8 - 1), SEEK_SET) != 0 ||
          std::fputc(0, file) == EOF || std::fclose(file) != 0) {
        tool_.Fail("cannot make the LSN file " + newLsn.string());
        return nullptr;
      }
    }
    if (!next.initialize() || !next.open(newLsn.wstring())) {
      tool_.Fail("cannot open the LSN file " + newLsn.string());
      return nullptr;
    }
    ChangeDetectionRequest request(volume_.volumeName, "{5e1f0000-0000-1000}", previous, next, nullptr, {}, true,
                                   nullptr);
    request.agentFolder = work_.wstring() + L"/";
    ChangeDetectionResult detected =
        request.DetectChangedBlocks({.reader = reader, .ignorePath = (work_ / "ignorebitmap").wstring(),
                                     .previousIgnorePath = (work_ / "ignorebitmap_last").wstring()});
    next.CloseViews();
    previous.CloseViews();
    if (!detected.ok || !detected.changed) {
      tool_.Fail(image.string() + ": change detection failed");
      return nullptr;
    }
    return std::move(detected.changed);
  }

 private:
  const winsim::cli::Tool& tool_;
  testbed::NtfsFixture volume_;
  fs::path work_;
};

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("change-detect", kUsage);
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    std::string fixture = "ntfs-c4k";
    std::vector<fs::path> images;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--fixture") {
        if (++i == args.size()) return tool.BadCommandLine("--fixture needs a name");
        fixture = args[i];
      } else if (!args[i].empty() && args[i][0] == '-') {
        return tool.BadCommandLine("unknown option " + args[i]);
      } else {
        images.emplace_back(fs::absolute(args[i]));
      }
    }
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
