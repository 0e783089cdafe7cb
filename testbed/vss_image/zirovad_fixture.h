// The fixture of Zirovad's tests, as the kit's script (zirovad_fixture.py) makes it in a temporary
// folder: a machine root with the live volume and its snapshots L and C, whose shadow storage records
// the changes between them, and the working directory Zirovad runs in. The object owns the folder and
// names the machine root in WINSIM_ROOT while it lives (the value before comes back after). One per
// test, made on its main thread; failures throw std::runtime_error with the script's message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"

namespace testbed::vss {

struct FixtureSnapshot {
  std::string id;      // "{...}", as the listing spells it
  std::string set;
  std::string device;  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"
  std::filesystem::path image;
  std::wstring Device() const { return std::wstring(device.begin(), device.end()); }
};

struct FixtureStore {
  std::string storeId, copyId;
  std::int64_t sequence = 0;
  std::vector<std::int64_t> changedOffsets;     // bytes
  std::vector<std::int64_t> unprotectedBlocks;  // 16 KiB blocks
};

class ZirovadFixture {
 public:
  ZirovadFixture();
  ZirovadFixture(const ZirovadFixture&) = delete;
  ZirovadFixture& operator=(const ZirovadFixture&) = delete;

  std::filesystem::path folder, machineRoot, work, liveImage;
  std::string volumeGuid;  // "{...}"
  std::wstring volume;     // "\\?\Volume{...}\"
  std::string q;           // the GUID's text with "_" for "-": the output files' prefix
  std::uint32_t clusterSize = 0;
  std::int64_t volumeSize = 0;
  FixtureSnapshot last, current;
  // Paths below the volume's root, '\' separated.
  std::string catalogFile, fragmentedFile;
  std::vector<std::string> storeFiles, systemFiles;
  std::vector<FixtureStore> stores;  // L's, then C's
  // Where the builder put the stores' bitmap blocks and the catalog's blocks (volume offsets).
  std::vector<std::vector<std::int64_t>> storeBitmapBlocks;
  std::vector<std::int64_t> catalogBlocks;

  // The device text followed by "\" and `path` (a path below the volume's root).
  static std::wstring Below(const FixtureSnapshot& snapshot, const std::string& path);

 private:
  TempDir temp_;
  std::optional<TempMachineRoot> root_;  // ends before temp_ removes the folder
};

std::filesystem::path ZirovadFixtureScript();
// The built Zirovad.exe.
std::filesystem::path ZirovadProgram();
// Links the built Zirovad.exe into `folder` (made when missing) as "Zirovad.exe".
void InstallZirovad(const std::filesystem::path& folder);

}  // namespace testbed::vss
