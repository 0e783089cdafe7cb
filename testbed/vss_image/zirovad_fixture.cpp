/*
 * Runs a Python script that builds a fixture in a temporary folder, then copies the JSON
 * description it leaves there into public fields, so tests read plain members and not JSON. The
 * constructor does this in one fixed order: folder, script, parsing, fields, and last the machine
 * root. The free functions give the build-time paths of the script and the program, and link the
 * program into a folder.
 */
#include "testbed/vss_image/zirovad_fixture.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "testbed/process/run_command.h"

namespace testbed::vss {
namespace {

namespace fs = std::filesystem;

FixtureSnapshot SnapshotOf(const nlohmann::json& o) {
  return {o.at("id").get<std::string>(), o.at("set").get<std::string>(), o.at("device").get<std::string>(),
          o.at("image").get<std::string>()};
}

}  // namespace

fs::path ZirovadFixtureScript() { return fs::path(VODUZO_VSS_IMAGE_DIR) / "zirovad_fixture.py"; }

fs::path ZirovadProgram() { return fs::path(VODUZO_ZIROVAD_PATH); }

void InstallZirovad(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path link = folder / "Zirovad.exe";
  // A symlink cannot be made over an existing name, so a repeated install needs the old one gone;
  // removing a link leaves its target alone, and an absent one is no error.
  fs::remove(link);
  fs::create_symlink(ZirovadProgram(), link);
}

ZirovadFixture::ZirovadFixture() : temp_("zirovad-fixture") {
  folder = temp_.path();
  const CommandResult made = RunProgram(
      {"/usr/bin/python3", ZirovadFixtureScript().string(), "--bin", VODUZO_BIN_DIR, (folder / "fixture").string()});
  if (made.exitCode != 0) throw std::runtime_error("the fixture kit failed (" + std::to_string(made.exitCode) + "): " + made.err);
  std::ifstream in(folder / "fixture" / "fixture.json");
  // A missing or malformed file throws here, and at() throws for a missing key, so a half-filled
  // fixture never reaches a test.
  const nlohmann::json f = nlohmann::json::parse(in);
  machineRoot = f.at("machine_root").get<std::string>();
  work = f.at("work").get<std::string>();
  liveImage = f.at("live_image").get<std::string>();
  volumeGuid = f.at("volume_guid").get<std::string>();
  const std::string name = f.at("volume").get<std::string>();
  // Widens byte by byte, which is right for ASCII text only.
  volume.assign(name.begin(), name.end());
  q = f.at("q").get<std::string>();
  clusterSize = f.at("cluster_size").get<std::uint32_t>();
  volumeSize = f.at("volume_size").get<std::int64_t>();
  last = SnapshotOf(f.at("last"));
  current = SnapshotOf(f.at("current"));
  catalogFile = f.at("catalog_file").get<std::string>();
  fragmentedFile = f.at("fragmented_file").get<std::string>();
  storeFiles = f.at("store_files").get<std::vector<std::string>>();
  systemFiles = f.at("system_files").get<std::vector<std::string>>();
  for (const nlohmann::json& s : f.at("stores"))
    stores.push_back({s.at("store_id").get<std::string>(), s.at("copy_id").get<std::string>(),
                      s.at("sequence").get<std::int64_t>(), s.at("changed_offsets").get<std::vector<std::int64_t>>(),
                      s.at("unprotected_blocks").get<std::vector<std::int64_t>>()});
  for (const nlohmann::json& s : f.at("layout").at("stores"))
    storeBitmapBlocks.push_back(s.at("bitmap").get<std::vector<std::int64_t>>());
  catalogBlocks = f.at("layout").at("catalog").get<std::vector<std::int64_t>>();
  // Needs machineRoot, so it follows the fields; when a step above throws, only the temporary
  // folder has to be undone.
  root_.emplace(machineRoot);
}

std::wstring ZirovadFixture::Below(const FixtureSnapshot& snapshot, const std::string& path) {
  return snapshot.Device() + L"\\" + std::wstring(path.begin(), path.end());
}

}  // namespace testbed::vss
