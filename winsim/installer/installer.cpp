/*
 * Reads a property from a package by having a host tool export the Property table as text, and
 * keeps installer runs as one JSON object per line in a file below the machine root. Recording
 * appends a line; reading goes through the file from the start and skips lines it cannot use. No
 * state is held in memory, so that file is the only link between the two.
 */
#include "winsim/installer/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "winsim/files/unique_fd.h"
#include "winsim/json/json_parse.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/paths/state_file.h"
#include "winsim/process/host_tool.h"
#include "winsim/text/utf.h"

namespace winsim::installer {

namespace {

constexpr char kPackageReader[] = "/usr/bin/msiinfo";

}  // namespace

// Fills `value` only on success. A path that cannot be converted gives kErrorInvalidName, and a
// missing package is told apart from an unreadable one by checking for the file before the tool
// runs.
WinError GetPackageProperty(std::wstring_view packagePath, std::string_view name, std::string* value) {
  std::optional<std::filesystem::path> package;
  try {
    package = ResolveWindowsPath(WideToUtf8(packagePath));
  } catch (const TextCodecError&) {
    return kErrorInvalidName;
  }
  std::error_code ec;
  // The error_code form returns false on a failed lookup instead of throwing.
  if (!package || !std::filesystem::is_regular_file(*package, ec)) return kErrorFileNotFound;
  const HostToolResult table = RunHostTool({kPackageReader, "export", package->string(), "Property"});
  if (table.exitCode != 0) return kErrorInstallPackageInvalid;
  // The table in its archive form: column names, column types and the table's key line, then one
  // row per line, its fields separated by tabs.
  std::istringstream rows(table.output);
  std::string row;
  // Output with fewer than three header lines is no table, so it counts as an invalid package.
  for (int header = 0; header < 3; ++header)
    if (!std::getline(rows, row)) return kErrorInstallPackageInvalid;
  while (std::getline(rows, row)) {
    // getline removes only the line feed; a carriage return left here would become part of the
    // value.
    if (!row.empty() && row.back() == '\r') row.pop_back();
    const std::size_t tab = row.find('\t');
    // The name must equal the whole first field, case included. The value is everything after the
    // first tab, so "A", tab, "1.2" yields "1.2" for A.
    if (tab == std::string::npos || std::string_view(row).substr(0, tab) != name) continue;
    *value = row.substr(tab + 1);
    return kErrorSuccess;
  }
  return kErrorUnknownProperty;
}

std::string InstallerRunsFile() { return (MachineRoot() / "installer" / "runs.jsonl").string(); }

void RecordInstallerRun(const InstallerRun& run) {
  StateDir("installer");
  picojson::array arguments;
  for (const std::string& argument : run.arguments) arguments.emplace_back(argument);
  picojson::object record;
  record["arguments"] = picojson::value(arguments);
  // JSON numbers are doubles here, which hold any 32-bit code exactly.
  record["exit_code"] = picojson::value(static_cast<double>(run.exitCode));
  const std::string line = picojson::value(record).serialize() + "\n";
  // O_APPEND puts each write at the current end of the file, even when several processes record. A
  // failed open or write is not reported to the caller.
  UniqueFd file(::open(InstallerRunsFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (file.valid()) (void)!::write(file.get(), line.data(), line.size());  // one write: lines never interleave
}

std::vector<InstallerRun> ReadInstallerRuns() {
  std::vector<InstallerRun> runs;
  const std::optional<std::string> text = ReadWholeFile(InstallerRunsFile());
  if (!text) return runs;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    picojson::value parsed;
    // A blank, damaged or non-object line is passed over, so the remaining runs are still
    // returned.
    if (!json::Parse(line, parsed).empty() || !parsed.is<picojson::object>()) continue;
    const picojson::object& record = parsed.get<picojson::object>();
    InstallerRun run;
    const auto arguments = record.find("arguments");
    // A missing or mistyped field keeps its default: {"exit_code":1603} yields a run without
    // arguments and code 1603. Array elements that are not strings are left out.
    if (arguments != record.end() && arguments->second.is<picojson::array>())
      for (const picojson::value& argument : arguments->second.get<picojson::array>())
        if (argument.is<std::string>()) run.arguments.push_back(argument.get<std::string>());
    const auto code = record.find("exit_code");
    if (code != record.end() && code->second.is<double>()) run.exitCode = static_cast<std::uint32_t>(code->second.get<double>());
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace winsim::installer
