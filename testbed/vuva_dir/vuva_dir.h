// Installs the Korr program's stand-in into a test's agent folder as "Vuva.dir", with the three Korr
// templates in korr_configs_src/, sets the exit codes of its runs, holds a run, and reads back what
// every run was handed. Functions only; safe from any thread on distinct folders. Failures throw
// std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

// The stand-in as "<agentFolder>/Vuva.dir" (a hard link, or a copy where none can be made) and the
// templates: korr.json.in {"stream_id": "%stream_id%", "volume_id": "%volume_id%", "prev_stream_id":
// "%prev_stream_id%"}, changes.json.in {"changes": %changes_array%}, zeros.json.in {"zeros":
// %zeros_array%}. Earlier runs, exit codes and holds are removed.
void InstallVuvaDir(const std::filesystem::path& agentFolder);

// The exit code of every later run (0 until set), unless the run's stream has its own.
void SetVuvaExitCode(const std::filesystem::path& agentFolder, int code);
// The exit code of the later runs whose korr.json names `streamId` as "stream_id".
void SetVuvaStreamExitCode(const std::filesystem::path& agentFolder, const std::string& streamId, int code);
// Run `number` (1-based, counted over the folder's runs) waits before it exits until ReleaseVuvaRun.
void HoldVuvaRun(const std::filesystem::path& agentFolder, int number);
void ReleaseVuvaRun(const std::filesystem::path& agentFolder);

struct VuvaRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What one run was handed: the three files as they were, and what they say in the installed
// templates' shape (empty where a test's own template has another).
struct VuvaRun {
  int number = 0;
  std::string korr, changes, zeros;
  std::string streamId, volumeId, prevStreamId;
  std::vector<VuvaRange> changeRanges, zeroRanges;
};
// Every run so far, in run order.
std::vector<VuvaRun> VuvaRuns(const std::filesystem::path& agentFolder);

}  // namespace testbed
