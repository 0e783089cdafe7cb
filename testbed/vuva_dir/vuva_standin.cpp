// vuva-standin: the Korr program Vuva.dir of the tests, installed into an agent folder by
// testbed::InstallVuvaDir and finding that folder by its own path. Every run appends its arguments to
// "vuva_argv.txt" (one a line), claims the next number n, checks that korr.json, changes.json and
// zeros.json of its folder are JSON (exit 9 when one is not) and keeps them in "vuva_runs/<n>/", each
// whole once it is there, zeros.json last. While "vuva_hold" names n it waits (at most 300 s, then
// exit 8). It exits with the code that "vuva_exit_by_stream.json" gives korr.json's "stream_id", else
// with the one in "vuva_exit" (0 without it).
#include <picojson.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "winsim/json/json_parse.h"
#include "winsim/module/module.h"

namespace fs = std::filesystem;

namespace {

fs::path Folder() { return fs::path(winsim::ExecutablePathUtf8()).parent_path(); }

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Number(const std::string& text, int fallback) {
  try {
    return text.empty() ? fallback : std::stoi(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Claims the first free run number: its folder is made by this run alone.
int ClaimRun(const fs::path& runs, fs::path* folder) {
  fs::create_directories(runs);
  for (int n = 1;; ++n) {
    *folder = runs / std::to_string(n);
    if (fs::create_directory(*folder)) return n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = Folder();
  {
    std::ofstream record(folder / "vuva_argv.txt", std::ios::app | std::ios::binary);
    for (int i = 1; i < argc; ++i) record << argv[i] << "\n";
  }
  fs::path kept;
  const int run = ClaimRun(folder / "vuva_runs", &kept);
  picojson::value korr;
  for (const char* name : {"korr.json", "changes.json", "zeros.json"}) {
    const std::string text = Read(folder / name);
    // Whole or absent for a reader: written aside, then renamed (zeros.json last).
    const fs::path part = kept / (std::string(name) + ".part");
    std::ofstream(part, std::ios::binary) << text;
    fs::rename(part, kept / name);
    picojson::value value;
    if (!winsim::json::Parse(text, value).empty()) return 9;
    if (std::string(name) == "korr.json") korr = value;
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (Number(Read(folder / "vuva_hold"), 0) == run) {
    if (std::chrono::steady_clock::now() > until) return 8;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  picojson::value byStream;
  if (korr.is<picojson::object>() && korr.get("stream_id").is<std::string>() &&
      winsim::json::Parse(Read(folder / "vuva_exit_by_stream.json"), byStream).empty() &&
      byStream.is<picojson::object>() && byStream.get(korr.get("stream_id").get<std::string>()).is<double>())
    return static_cast<int>(byStream.get(korr.get("stream_id").get<std::string>()).get<double>());
  return Number(Read(folder / "vuva_exit"), 0);
}
