#include "testbed/ntfs_fixtures/ntfs_fixture.h"


#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "testbed/mkmachine/machine_builder.h"
#include "testbed/mkmachine/ntfs_edit/ntfs_image_editor.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/ntfs_mft.h"
#include "winsim/storage/storage_profile.h"

namespace testbed {

namespace fs = std::filesystem;

namespace {

fs::path FixturesFolder() { return fs::path(VODUZO_NTFS_FIXTURES_DIR) / "machines"; }

void Run(const std::vector<std::string>& argv) {
  CommandResult r = RunProgram(argv);
  if (r.exitCode != 0) {
    std::string what;
    for (const std::string& a : argv) what += a + " ";
    throw std::runtime_error(what + "failed (" + std::to_string(r.exitCode) + "): " + r.err);
  }
}

// The named streams of "streams.bin": "s01".."s40", every fourth one large enough to leave the record.
void AddStreams(const fs::path& image, const fs::path& work) {
  for (int i = 1; i <= kFixtureStreamCount; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%02d", i);
    const fs::path source = work / name;
    {
      std::ofstream out(source, std::ios::binary);
      const std::size_t size = i % 4 == 0 ? 3000 + 100 * i : 10 + i;
      out << std::string(size, static_cast<char>('a' + i % 26));
    }
    Run({"ntfscp", "-q", "-N", name, image.string(), source.string(), "streams.bin"});
    fs::remove(source);
  }
}

struct Built {
  std::unique_ptr<TempDir> dir;
};

// One build of each fixture per process, streams included.
const fs::path& BuiltFixture(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, Built, std::less<>> built;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = built.find(name);
  if (it != built.end()) return it->second.dir->path();
  const fs::path description = FixturesFolder() / (std::string(name) + ".json");
  if (!fs::exists(description)) throw std::runtime_error("no NTFS fixture " + std::string(name));
  Built b;
  b.dir = std::make_unique<TempDir>("ntfs-fixture");
  const fs::path root = b.dir->path() / "root";
  fs::create_directories(root);
  BuildMachine(description, root);
  AddStreams(root / "storage" / "vol1.img", b.dir->path());
  return built.emplace(std::string(name), std::move(b)).first->second.dir->path();
}

}  // namespace

std::vector<std::string> NtfsFixtureNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(FixturesFolder()))
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

NtfsFixture InstallNtfsFixture(std::string_view name, const fs::path& machineRoot) {
  const fs::path built = BuiltFixture(name) / "root";
  Run({"python3", MkmachineScript().string(), "copy", built.string(), machineRoot.string()});
  winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  if (!read.machine) throw std::runtime_error("fixture machine unreadable: " + read.error);
  for (const auto& v : read.machine->volumes) {
    if (v.entry->mounts.empty() || v.entry->mounts[0] != L"C:\\") continue;
    const fs::path image = v.entry->image.is_absolute() ? v.entry->image : machineRoot / v.entry->image;
    return {v.entry->VolumeName(), image};
  }
  throw std::runtime_error("fixture " + std::string(name) + " has no C:");
}

std::uint64_t RecordImageOffset(const fs::path& image, std::uint64_t record) {
  winsim::storage::MftImage mft;
  if (winsim::storage::LoadMftImage(image, &mft) != 0) throw std::runtime_error("no MFT in " + image.string());
  const std::uint64_t offset = record * mft.facts.bytesPerFileRecord;
  const std::uint64_t cluster = mft.mft.clusterSize;
  for (const winsim::storage::StreamRun& run : mft.mft.runs) {
    const std::uint64_t start = static_cast<std::uint64_t>(run.vcn) * cluster;
    const std::uint64_t end = start + static_cast<std::uint64_t>(run.clusters) * cluster;
    if (offset >= start && offset < end && run.lcn >= 0)
      return static_cast<std::uint64_t>(run.lcn) * cluster + (offset - start);
  }
  throw std::runtime_error("record " + std::to_string(record) + " lies in no run of the MFT");
}

void PatchRecordLsn(const fs::path& image, std::uint64_t record, std::uint64_t lsn) {
  std::string error;
  std::unique_ptr<NtfsImageEditor> editor = NtfsImageEditor::Open(image, &error);
  if (editor) error = editor->SetRecordLsn(record, static_cast<std::int64_t>(lsn));
  if (error.empty() && editor) error = editor->Close();
  if (!error.empty()) throw std::runtime_error("cannot write the LSN of record " + std::to_string(record) + ": " + error);
}

}  // namespace testbed
