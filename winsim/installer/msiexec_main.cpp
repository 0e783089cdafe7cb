// msiexec.exe stand-in: installs a package the way the agent's installer would, for the machine of
// WINSIM_ROOT. Takes /i <package> [/qn] [/norestart] [/lv <log>] (switches in any case); extracts the
// package's files into the folder AGENT_PATH names, sets AGENT_VERSION (32-bit view) to the
// package's BUILD_STAMP as the installed agent does at its start, writes the verbose log and records
// the run. Exit code 0, 1603 when the installation fails, 1639 for a command line it does not take.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "winsim/installer/installer.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/process/host_tool.h"
#include "winsim/registry/registry.h"
#include "winsim/text/utf.h"

namespace reg = winsim::registry;
namespace installer = winsim::installer;

namespace {

constexpr char kExtractor[] = "/usr/bin/msiextract";
constexpr wchar_t kAgentKey[] = L"SOFTWARE\\Voduzo\\Agent";

// Changes ASCII letters only, so the bytes of UTF-8 sequences pass through unaltered and the
// locale has no effect.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The result of a successful Parse: `package` is then never empty, while an empty `log` means that
// no log was asked for.
struct CommandLine {
  std::string package;
  std::string log;
};

// Only a copy of each switch is lowered, so paths keep their case: "/I", "C:\A.msi", "/qn" gives
// the package C:\A.msi. If a switch is repeated, its last value wins.
std::optional<CommandLine> Parse(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string option = Lower(args[i]);
    // The extra step of `i` consumes the value. A switch that stands last without one matches no
    // branch that accepts it and makes the whole command line invalid.
    if ((option == "/i" || option == "-i") && i + 1 < args.size()) line.package = args[++i];
    else if ((option == "/lv" || option == "-lv") && i + 1 < args.size()) line.log = args[++i];
    else if (option != "/qn" && option != "-qn" && option != "/norestart" && option != "-norestart") return std::nullopt;
  }
  if (line.package.empty()) return std::nullopt;
  return line;
}

// Returns an empty string for every failure, which Install treats as having no target folder. It
// opens the same registry view as WriteAgentVersion, and the two must stay on one view.
std::wstring ReadAgentPath() {
  reg::Key key;
  if (reg::OpenKey(kAgentKey, reg::kKeyRead | reg::kKeyWow64_32Key, &key) != 0) return L"";
  std::uint32_t size = 0, type = 0;
  // The first query passes no buffer and learns the size; the second fetches the data into a
  // string of that size.
  if (reg::QueryValue(key, L"AGENT_PATH", &type, nullptr, &size) != 0) return L"";
  std::string data(size, '\0');
  if (reg::QueryValue(key, L"AGENT_PATH", &type, data.data(), &size) != 0) return L"";
  std::wstring text = winsim::Utf16LeBytesToWide(data.data(), size);
  // Cuts at the first NUL, so terminators do not end up in the path; without a NUL, find returns
  // npos and the whole text is kept.
  return text.substr(0, text.find(L'\0'));
}

bool WriteAgentVersion(const std::string& stamp) {
  reg::Key key;
  if (reg::CreateKey(kAgentKey, reg::kKeySetValue | reg::kKeyWow64_32Key, &key) != 0) return false;
  std::string data = winsim::WideToUtf16LeBytes(winsim::Utf8ToWide(stamp));
  data.append(2, '\0');
  return reg::SetValue(key, L"AGENT_VERSION", reg::kRegMultiSz, data.data(), static_cast<std::uint32_t>(data.size())) == 0;
}

// With an empty, unresolvable or unopenable path the stream stays closed and Line does nothing, so
// callers can log without asking whether a log exists. Opening an existing file empties it first.
class VerboseLog {
 public:
  explicit VerboseLog(const std::string& path) {
    if (path.empty()) return;
    if (std::optional<std::filesystem::path> host = winsim::ResolveWindowsPath(path)) out_.open(*host);
  }
  void Line(const std::string& text) {
    if (!out_.is_open()) return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    out_ << "MSI (s) [" << stamp << "]: " << text << "\r\n";
    // Flushed at every line, so the log shows how far the installation came even if the process
    // ends abruptly.
    out_.flush();
  }

 private:
  std::ofstream out_;
};

// Checks the package and the target before anything is changed, then extracts, and writes the
// version last, so AGENT_VERSION is not updated when extraction fails. A failure after extraction
// leaves the extracted files in place.
std::uint32_t Install(const CommandLine& line, VerboseLog& log) {
  log.Line("=== Verbose logging started ===");
  log.Line("Package: " + line.package);
  const std::optional<std::filesystem::path> package = winsim::ResolveWindowsPath(line.package);
  std::error_code ec;
  if (!package || !std::filesystem::is_regular_file(*package, ec)) {
    log.Line("Note: 1: 1309 2: 2 3: the package cannot be opened");
    return installer::kErrorInstallFailure;
  }
  const std::wstring agentPath = ReadAgentPath();
  const std::optional<std::filesystem::path> target =
      agentPath.empty() ? std::nullopt : winsim::ResolveWindowsPath(winsim::WideToUtf8(agentPath));
  if (!target) {
    log.Line("Note: AGENT_PATH names no folder");
    return installer::kErrorInstallFailure;
  }
  // A folder that exists already is no error here, so installing over an earlier installation
  // takes the same path.
  std::filesystem::create_directories(*target, ec);
  const winsim::HostToolResult extract = winsim::RunHostTool({kExtractor, "-C", target->string(), package->string()});
  if (extract.exitCode != 0) {
    log.Line("Note: the package's files could not be extracted");
    return installer::kErrorInstallFailure;
  }
  log.Line("Files installed into " + target->string());
  std::string stamp;
  // A package whose BUILD_STAMP cannot be read still installs with code 0 and leaves AGENT_VERSION
  // as it was; only a stamp that was read but cannot be written fails the run.
  if (installer::GetPackageProperty(winsim::Utf8ToWide(line.package), "BUILD_STAMP", &stamp) == 0) {
    if (!WriteAgentVersion(stamp)) {
      log.Line("Note: AGENT_VERSION could not be written");
      return installer::kErrorInstallFailure;
    }
    log.Line("Property(S): BUILD_STAMP = " + stamp);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  installer::InstallerRun run;
  // Stored before parsing, so a refused command line is recorded with its arguments too.
  run.arguments = args;
  const std::optional<CommandLine> line = Parse(args);
  if (!line) {
    std::fputs("msiexec: usage: /i <package> [/qn] [/norestart] [/lv <log>]\n", stderr);
    run.exitCode = installer::kErrorInvalidCommandLine;
  } else {
    // Created outside the try block so that the handler and the closing lines can still write to
    // it.
    VerboseLog log(line->log);
    try {
      run.exitCode = Install(*line, log);
    } catch (const std::exception& e) {
      // An exception out of Install becomes an ordinary failure, so the log gets its closing lines
      // and the run is still recorded.
      log.Line(std::string("Note: ") + e.what());
      run.exitCode = installer::kErrorInstallFailure;
    }
    log.Line(run.exitCode == 0 ? "Product: Voduzo Agent -- Installation completed successfully."
                               : "Product: Voduzo Agent -- Installation failed.");
    log.Line("=== Logging stopped ===");
  }
  // The record holds the full code, whereas a POSIX parent waiting for this process normally sees
  // just the low eight bits: 1603 arrives as 67.
  installer::RecordInstallerRun(run);
  return static_cast<int>(run.exitCode);
}
