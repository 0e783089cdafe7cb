#include "testbed/vuva_dir/vuva_dir.h"

#include <picojson.h>

#include <algorithm>
#include <stdexcept>

#include "testbed/files/whole_file.h"
#include "winsim/json/json_parse.h"

namespace testbed {

namespace fs = std::filesystem;

namespace {

// The parser returns its error as text, empty on success; the path is put in front so that the
// message names the file.
picojson::value ParseFile(const fs::path& path) {
  picojson::value value;
  if (std::string error = winsim::json::Parse(ReadAll(path), value); !error.empty())
    throw std::runtime_error(path.string() + ": " + error);
  return value;
}

// Gives an empty string for a non-object, a missing member and a non-string alike. The object test
// comes first because get(name) requires an object.
std::string Member(const picojson::value& object, const char* name) {
  if (!object.is<picojson::object>() || !object.get(name).is<std::string>()) return {};
  return object.get(name).get<std::string>();
}

// A missing or non-array member gives an empty list, but a malformed element throws. Offsets and
// lengths pass through double, so they are exact up to 2^53.
std::vector<VuvaRange> Ranges(const picojson::value& object, const char* name) {
  std::vector<VuvaRange> ranges;
  if (!object.is<picojson::object>() || !object.get(name).is<picojson::array>()) return ranges;
  for (const picojson::value& r : object.get(name).get<picojson::array>()) {
    if (!r.is<picojson::object>() || !r.get("offset").is<double>() || !r.get("length").is<double>())
      throw std::runtime_error(std::string("a range of \"") + name + "\" is not {offset, length}");
    ranges.push_back({static_cast<std::uint64_t>(r.get("offset").get<double>()),
                      static_cast<std::uint64_t>(r.get("length").get<double>())});
  }
  return ranges;
}

}  // namespace

void InstallVuvaDir(const fs::path& agentFolder) {
  fs::create_directories(agentFolder / "korr_configs_src");
  const fs::path target = agentFolder / "Vuva.dir";
  // Both the hard link and the copy below fail when the target name is already taken.
  fs::remove(target);
  std::error_code ec;
  // The error_code form keeps a failed link, such as one across file systems, from throwing, so
  // the copy can take over.
  fs::create_hard_link(VUVA_STANDIN_PATH, target, ec);
  if (ec) fs::copy_file(VUVA_STANDIN_PATH, target);
  for (const char* name : {"vuva_argv.txt", "vuva_exit", "vuva_exit_by_stream.json", "vuva_hold"})
    fs::remove(agentFolder / name);
  fs::remove_all(agentFolder / "vuva_runs");
  WriteAll(agentFolder / "korr_configs_src/korr.json.in",
           "{\"stream_id\": \"%stream_id%\", \"volume_id\": \"%volume_id%\", "
           "\"prev_stream_id\": \"%prev_stream_id%\"}\n");
  WriteAll(agentFolder / "korr_configs_src/changes.json.in", "{\"changes\": %changes_array%}\n");
  WriteAll(agentFolder / "korr_configs_src/zeros.json.in", "{\"zeros\": %zeros_array%}\n");
}

void SetVuvaExitCode(const fs::path& agentFolder, int code) {
  WriteAll(agentFolder / "vuva_exit", std::to_string(code));
}

void SetVuvaStreamExitCode(const fs::path& agentFolder, const std::string& streamId, int code) {
  const fs::path file = agentFolder / "vuva_exit_by_stream.json";
  // Reads the existing codes first so that those of other streams survive: 3 for "a" and then 5
  // for "b" leaves both, while a second code for "a" replaces the first.
  picojson::value codes = fs::exists(file) ? ParseFile(file) : picojson::value(picojson::object());
  codes.get<picojson::object>()[streamId] = picojson::value(static_cast<double>(code));
  WriteAll(file, codes.serialize());
}

void HoldVuvaRun(const fs::path& agentFolder, int number) {
  WriteAll(agentFolder / "vuva_hold", std::to_string(number));
}

void ReleaseVuvaRun(const fs::path& agentFolder) { fs::remove(agentFolder / "vuva_hold"); }

std::vector<VuvaRun> VuvaRuns(const fs::path& agentFolder) {
  std::vector<VuvaRun> runs;
  const fs::path folder = agentFolder / "vuva_runs";
  if (!fs::exists(folder)) return runs;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const fs::path kept = entry.path();
    // A run that has claimed its number but not yet kept its files is not counted yet.
    if (!fs::exists(kept / "zeros.json")) continue;
    VuvaRun run;
    run.number = std::stoi(kept.filename().string());
    run.korr = ReadAll(kept / "korr.json");
    run.changes = ReadAll(kept / "changes.json");
    run.zeros = ReadAll(kept / "zeros.json");
    picojson::value korr, changes, zeros;
    // Text that does not parse leaves the ids or ranges empty, while the raw text stays in the
    // record for the test to look at.
    if (winsim::json::Parse(run.korr, korr).empty()) {
      run.streamId = Member(korr, "stream_id");
      run.volumeId = Member(korr, "volume_id");
      run.prevStreamId = Member(korr, "prev_stream_id");
    }
    if (winsim::json::Parse(run.changes, changes).empty()) run.changeRanges = Ranges(changes, "changes");
    if (winsim::json::Parse(run.zeros, zeros).empty()) run.zeroRanges = Ranges(zeros, "zeros");
    runs.push_back(std::move(run));
  }
  // Directory order is unspecified, and order by name would put "10" before "2".
  std::sort(runs.begin(), runs.end(), [](const VuvaRun& a, const VuvaRun& b) { return a.number < b.number; });
  return runs;
}

}  // namespace testbed
