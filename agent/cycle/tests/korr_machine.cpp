/*
 * Installs the simulated machine for the Korr tests and works out, from its volume images, where
 * files lie on disk. Volumes are looked up by drive letter in the machine's profile, and the NTFS
 * tools' text output is parsed into record counts, cluster sizes and cluster runs. CoversAll and
 * CoversAny then compare those runs with the byte ranges a hand-off produced, giving tests a
 * reading that does not depend on the agent's own. Look-ups and parsers throw when they find
 * nothing, so a broken setup cannot pass as an empty result.
 */
#include "agent/cycle/tests/korr_machine.h"

#include <regex>
#include <stdexcept>

#include "agent/cycle/agent_cycle.h"
#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/storage/machine.h"
#include "winsim/text/utf.h"

namespace fs = std::filesystem;

namespace korr_test {
namespace {

// The profile's facts of the volume at `drive`.
struct VolumeFacts {
  std::wstring guid;  // "{...}"
  std::wstring name;  // "\\?\Volume{...}\"
  fs::path image;
};

// The mount is compared exactly, so 'C' finds "C:\" but 'c' finds nothing and throws.
VolumeFacts VolumeAt(char drive) {
  const winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  if (!read.machine) throw std::runtime_error("machine unreadable: " + read.error);
  const std::wstring mount = std::wstring(1, static_cast<wchar_t>(drive)) + L":\\";
  for (const auto& v : read.machine->volumes)
    for (const std::wstring& m : v.entry->mounts)
      if (m == mount) return {v.entry->guid, v.entry->VolumeName(), v.entry->image};
  throw std::runtime_error(std::string("no volume at ") + drive + ":");
}

std::string Ntfsinfo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ntfsinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testbed::CommandResult r = testbed::RunProgram(argv);
  if (r.exitCode != 0) throw std::runtime_error("ntfsinfo failed: " + r.err);
  return r.out;
}

}  // namespace

void KorrMachine::SetUp() {
  testbed::InstallReadyMachine("korr", root_.path());
  agent_ = log_.folder();
  testbed::InstallSnapshotTool(agent_);
  testbed::InstallVuvaDir(agent_);
  // Saved before the change below, since TearDown returns to it. Configure comes last because it
  // writes into agent_.
  previous_ = fs::current_path();
  fs::current_path(agent_);
  Configure("BACKUP_VOLUMES=C,D\r\n");
}

void KorrMachine::TearDown() {
  fs::current_path(previous_);
  CConfigFile::ReleaseAll();
}

void KorrMachine::Configure(const std::string& lines) {
  // Instances keep their settings files open and loaded, so they are dropped before the file is
  // rewritten.
  CConfigFile::ReleaseAll();
  testbed::WriteAll(agent_ / "rezeze.cfg", "[Config]\r\n" + lines);
}

bool KorrMachine::Run() { return KorrMain(stop_); }

void EditVolume(const fs::path& root, const std::string& mount, const std::string& stepsJson) {
  const fs::path changes = root / "korr_changes.json";
  // Both strings are pasted in unescaped: `mount` must need no JSON escaping, as with "C:", and
  // `stepsJson` must be a complete array.
  testbed::WriteAll(changes, "[{\"volume\": \"" + mount + "\", \"steps\": " + stepsJson + "}]");
  testbed::EditMachine(root, changes);
}

std::wstring VolumeGuidPath(char drive) { return VolumeAt(drive).name; }

std::string VolumeId(char drive) {
  std::string id = winsim::WideToUtf8(VolumeAt(drive).guid);
  // Drops the outer braces, so "{12ab-34cd}" becomes "12ab_34cd" after the loop.
  id = id.substr(1, id.size() - 2);
  for (char& c : id)
    if (c == '-') c = '_';
  return id;
}

fs::path VolumeImage(const fs::path& root, char drive) {
  const fs::path image = VolumeAt(drive).image;
  return image.is_absolute() ? image : root / image;
}

std::uint64_t MftRecords(const fs::path& image) {
  const std::string dump = Ntfsinfo({"-i", "0", "-v", image.string()});
  // The first initialized size after the $DATA attribute's heading is that of the MFT's records.
  const std::size_t data = dump.find("Dumping attribute $DATA");
  std::smatch m;
  // The match refers into this string, so it needs a name and must outlive `m`. Without the
  // heading it is empty and the search below throws.
  const std::string rest = data == std::string::npos ? "" : dump.substr(data);
  if (!std::regex_search(rest, m, std::regex(R"(Initialized size:\s+(\d+))")))
    throw std::runtime_error("no initialized size of $MFT's data in: " + dump);
  const std::uint64_t bytes = std::stoull(m[1]);
  const std::uint64_t record = std::stoull(testbed::disk_tools::Fsntfsinfo(image).at("MFT entry size"));
  // Rounds up: 2049 bytes of 1024-byte records make 3.
  return (bytes + record - 1) / record;
}

std::uint64_t ClusterSize(const fs::path& image) {
  return std::stoull(testbed::disk_tools::Fsntfsinfo(image).at("Cluster block size"));
}

std::vector<ClusterRun> FileRuns(const fs::path& image, const std::string& path) {
  const std::string dump = Ntfsinfo({"-F", path, "-v", image.string()});
  std::vector<ClusterRun> runs;
  // The run-list rows "VCN LCN Length" in hexadecimal; a sparse run has no LCN and holds no cluster.
  const std::regex row(R"(\n\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s*(?=\n))");
  // The pattern only looks ahead at the closing newline, leaving it to start the next row;
  // consuming it would skip every second row of a list.
  for (std::sregex_iterator it(dump.begin(), dump.end(), row), end; it != end; ++it)
    runs.push_back({std::stoull((*it)[2], nullptr, 16), std::stoull((*it)[3], nullptr, 16)});
  // An empty list must not be returned, because CoversAll would be true for it whatever the
  // ranges.
  if (runs.empty()) throw std::runtime_error("no data runs of " + path + " in: " + dump);
  return runs;
}

namespace {

// Ranges are half-open: offset 4096 with length 4096 holds byte 8191 but not 8192.
bool Covered(const std::vector<testbed::VuvaRange>& ranges, std::uint64_t byte) {
  for (const testbed::VuvaRange& r : ranges)
    if (byte >= r.offset && byte < r.offset + r.length) return true;
  return false;
}

}  // namespace

// Only the first byte of each cluster is tested, for example byte 20480 for cluster 5 of 4096
// bytes, so the answer speaks for whole clusters only when the ranges are made of whole clusters.
bool CoversAll(const std::vector<testbed::VuvaRange>& ranges, const std::vector<ClusterRun>& runs,
               std::uint64_t cluster) {
  for (const ClusterRun& run : runs)
    for (std::uint64_t c = run.first; c < run.first + run.count; ++c)
      if (!Covered(ranges, c * cluster)) return false;
  return true;
}

bool CoversAny(const std::vector<testbed::VuvaRange>& ranges, const std::vector<ClusterRun>& runs,
               std::uint64_t cluster) {
  for (const ClusterRun& run : runs)
    for (std::uint64_t c = run.first; c < run.first + run.count; ++c)
      if (Covered(ranges, c * cluster)) return true;
  return false;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  // Two missing files do not count as equal.
  if (!fs::exists(a) || !fs::exists(b)) return false;
  return testbed::RunProgram({"cmp", "-s", a.string(), b.string()}).exitCode == 0;
}

}  // namespace korr_test
