#include "agent/snapshots/tests/snapshot_machine.h"

#include <picojson.h>

#include <cstdlib>
#include <set>

#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"
#include "winsim/process/process.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/machine.h"
#include "winsim/text/utf.h"

void SnapshotMachine::SetUp() {
  testbed::InstallReadyMachine("bios2", root_.path());
  agent_ = winsim::Utf8ToWide(log_.folder().string()) + L"/";
  testbed::InstallSnapshotTool(log_.folder());
  // Has to be read before the change of folder below, since TearDown returns there.
  previous_ = winsim::GetCurrentDirectory(4096);
  ASSERT_EQ(winsim::SetCurrentDirectory(agent_), 0u);
  tool_ = agent_ + L"drevik-2008-r2-x64.exe";
}

void SnapshotMachine::TearDown() {
  winsim::SetCurrentDirectory(previous_);
  ::unsetenv("DREVIK_STANDIN_FAULTS");
  CConfigFile::ReleaseAll();
}

void SnapshotMachine::SetProfileMembers(const std::string& members) {
  picojson::value root, extra;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), root), "");
  ASSERT_EQ(winsim::json::Parse(members, extra), "");
  // A member given here replaces the whole member of that name; nested objects are not merged.
  for (const auto& [name, value] : extra.get<picojson::object>()) root.get<picojson::object>()[name] = value;
  ASSERT_EQ(winsim::profile::Replace(root.serialize()), 0u);
}

std::vector<std::vector<std::string>> SnapshotMachine::ToolArguments() const {
  std::vector<std::vector<std::string>> runs;
  for (const auto& call : testbed::SnapshotToolCalls()) runs.emplace_back(call.begin() + 1, call.end());
  return runs;
}

std::size_t SnapshotMachine::CountRuns(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& run : ToolArguments())
    if (!run.empty() && run[0].rfind(prefix, 0) == 0) ++n;
  return n;
}

std::vector<std::string> SnapshotMachine::ToolSets() const {
  // Snapshots of one set repeat its id; the std::set keeps it once and sorts the result.
  std::set<std::string> sets;
  picojson::value state;
  const auto path = winsim::StateDir("drevik") / "sets.json";
  // No state file, or one that does not parse, counts as no sets.
  if (!std::filesystem::exists(path) || !winsim::json::Parse(testbed::ReadAll(path), state).empty()) return {};
  for (const picojson::value& s : state.get("snapshots").get<picojson::array>()) sets.insert(s.get("set").get<std::string>());
  return {sets.begin(), sets.end()};
}

VolumeEx SnapshotMachine::Volume(const std::wstring& mount) const {
  winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  EXPECT_TRUE(read.machine) << read.error;
  for (const auto& v : read.machine->volumes) {
    // Only the first mount of a volume is compared, so a further mount point of the same volume
    // does not find it.
    if (v.entry->mounts.empty() || v.entry->mounts[0] != mount) continue;
    VolumeEx record;
    volume_ex::SetObjectName(record, v.entry->VolumeName());
    volume_ex::SetUuid(record, winsim::WideToUtf8(v.entry->VolumeName()));
    for (const std::wstring& m : v.entry->mounts) record.volume.mountPointNames.push_back(winsim::WideToUtf8(m));
    return record;
  }
  ADD_FAILURE() << "no volume at " << winsim::WideToUtf8(mount);
  return {};
}

std::string SnapshotMachine::AgentFile(const std::string& name) const { return (log_.folder() / name).string(); }
