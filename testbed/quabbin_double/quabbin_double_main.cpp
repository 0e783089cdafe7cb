// quabbin-double: stands in for Quabbin.exe in the fault rows of the agent's open-file tests. Linked
// into an agent folder as "Quabbin.exe" (testbed::InstallQuabbinDouble), it reads
// "quabbin-double.json" beside itself, appends one JSON line to "quabbin-double.calls" there (its
// executable path as the system reports it and its argv), waits "hang_seconds" when asked, prints
// the configured "lines" as UTF-8 with CR LF ends (a line that is not UTF-8 first at index
// "non_utf8_line_at" when given) and exits with "exit_code" (default 0).
#include <picojson.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "winsim/json/json_parse.h"
#include "winsim/module/module.h"
#include "winsim/process/child_process.h"

namespace {

std::string Folder() {
  const std::string exe = winsim::ExecutablePathUtf8();
  return exe.substr(0, exe.find_last_of('/') + 1);
}

picojson::value LoadConfig() {
  std::ifstream in(Folder() + "quabbin-double.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  picojson::value config;
  if (!in || !winsim::json::Parse(text.str(), config).empty() || !config.is<picojson::object>())
    return picojson::value(picojson::object());
  return config;
}

double Number(const picojson::value& config, const char* name, double fallback) {
  const picojson::value& value = config.get(name);
  return value.is<double>() ? value.get<double>() : fallback;
}

void RecordCall(int argc, char** argv) {
  picojson::array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(std::string(argv[i]));
  picojson::object call;
  call["exe"] = picojson::value(winsim::ExecutablePathUtf8());
  call["argv"] = picojson::value(args);
  std::ofstream log(Folder() + "quabbin-double.calls", std::ios::app | std::ios::binary);
  log << picojson::value(call).serialize() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  RecordCall(argc, argv);
  const picojson::value config = LoadConfig();
  if (const double hang = Number(config, "hang_seconds", 0); hang > 0) ::sleep(static_cast<unsigned>(hang));
  const double badAt = Number(config, "non_utf8_line_at", -1);
  std::string out;
  std::size_t index = 0;
  const picojson::value& lines = config.get("lines");
  if (lines.is<picojson::array>()) {
    for (const picojson::value& line : lines.get<picojson::array>()) {
      if (static_cast<double>(index++) == badAt) out += "C:\\not-utf8-\xFF\xFE.txt\r\n";
      out += line.to_str() + "\r\n";
    }
  }
  if (static_cast<double>(index) == badAt) out += "C:\\not-utf8-\xFF\xFE.txt\r\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  winsim::ExitWithCode(static_cast<std::uint32_t>(Number(config, "exit_code", 0)));
}
