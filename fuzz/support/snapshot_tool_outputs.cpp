#include "fuzz/support/snapshot_tool_outputs.h"

#include <picojson.h>

#include <filesystem>
#include <stdexcept>

#include "agent/snapshots/snapshot_tool.h"
#include "common/processes/run_command.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/json/json_parse.h"
#include "winsim/process/process.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/machine.h"
#include "winsim/text/utf.h"

namespace fuzz {
namespace {

// The string is raw, so each doubled backslash reaches the JSON parser as an escape and becomes a
// single one in the path.
constexpr char kWriters[] = R"([
  {"name": "System Writer", "id": "e8132975-6f93-4464-a53e-1050253ae220",
   "instance": "1d2e3f40-0000-4000-8000-000000000001",
   "files": [{"path": "%SystemRoot%\\System32", "filespec": "*.dll", "recursive": true},
             {"path": "C:\\Windows\\Fonts", "filespec": "arial.ttf"}]},
  {"name": "Microsoft Exchange Writer", "id": "76fe1ac4-15f7-4bcd-987e-8e1acb462fb7",
   "instance": "1d2e3f40-0000-4000-8000-000000000002", "state": "VSS_WS_FAILED_AT_FREEZE", "code": 2147754776,
   "files": [{"path": "D:\\Mail & Data", "filespec": "*.edb"}]}])";

void AddProfileWriters() {
  picojson::value profile, writers;
  // Parse returns an error text, so empty means success.
  if (!winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile).empty() ||
      !winsim::json::Parse(kWriters, writers).empty())
    throw std::runtime_error("the machine profile cannot be read");
  // Only this key is replaced; the rest of the profile is written back as it was read.
  profile.get<picojson::object>()["vss_writers"] = writers;
  if (winsim::profile::Replace(profile.serialize()) != 0) throw std::runtime_error("the machine profile cannot be written");
}

// Reads numbered files from 1 up to the first gap: with writer001.txt and writer003.txt only the
// first is returned, and with no writer001 the result is empty.
std::vector<std::string> Files(const std::filesystem::path& folder, const std::string& extension) {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "writer%03d.%s", n, extension.c_str());
    if (!std::filesystem::exists(folder / name)) return out;
    out.push_back(testbed::ReadAll(folder / name));
  }
}

}  // namespace

SnapshotToolOutputs RunSnapshotTool() {
  UseQuietEnvironment();
  testbed::InstallReadyMachine("uefi", MachineRoot());
  const std::filesystem::path folder = ExecutableFolder();
  // The trailing slash is needed because the tool's name is appended to this text directly.
  const std::wstring agent = winsim::Utf8ToWide(folder.string()) + L"/";
  testbed::InstallSnapshotTool(folder);
  winsim::SetCurrentDirectory(agent);
  const std::wstring tool = agent + L"drevik-2008-r2-x64.exe";
  winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  if (!read.machine) throw std::runtime_error("the ready machine cannot be read: " + read.error);
  std::vector<std::wstring> volumes;
  // A volume without a mount stays out of the set; the others are named without their last
  // character.
  for (const auto& v : read.machine->volumes)
    if (!v.entry->mounts.empty()) volumes.push_back(v.entry->VolumeName().substr(0, v.entry->VolumeName().size() - 1));

  RunCommand runner;
  SnapshotToolOutputs out;
  // The set is made before the writers are there: a failed writer would fail it.
  if (RunSnapshotCreation(runner, SnapshotCreationToolPath(agent, tool),
                          SnapshotCreationArguments(1, L"-p ", L"", L"details.txt", L"", volumes), nullptr) != 0 ||
      RunSnapshotListing(runner, tool, agent) != 0)
    throw std::runtime_error("the snapshot tool failed: " + runner.output);
  AddProfileWriters();
  if (RunWriterStatus(runner, tool, agent) != 0 || RunWriterMetadata(runner, tool, false, 2) != 0 ||
      RunWriterMetadata(runner, tool, false, 3) != 0)
    throw std::runtime_error("the snapshot tool failed: " + runner.output);
  out.listing = testbed::ReadAll(folder / "snapshots.txt");
  out.details = testbed::ReadAll(folder / "details.txt");
  out.writerStatus = testbed::ReadAll(folder / "writerstatus.txt");
  // Both metadata runs number their files alike, so the extension alone tells the text form from
  // the XML.
  out.writerText = Files(folder, "txt");
  out.writerXml = Files(folder, "xml");
  return out;
}

}  // namespace fuzz
