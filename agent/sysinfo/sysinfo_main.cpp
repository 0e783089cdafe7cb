// sysinfo: collects the system information of the machine under WINSIM_ROOT (its machine profile
// seeds the registry stand-in first), prints the protected-system record and the summary lines,
// and with --old the change flags against an older record saved with --save. Standard output
// carries the record and the flags alone; the collection's log lines go to standard error. The
// collection runs in a scratch agent folder (the settings beside the command copied into it) that is
// removed afterwards, so the files it keeps beside the agent (boot-record dumps, flag files, the
// settings file) never stay behind.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/sysinfo/change_report.h"
#include "agent/sysinfo/system_info.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "protocol/bounded_protocol.h"
#include "winsim/cli/command_line.h"
#include "winsim/files/scratch_folder.h"
#include "winsim/machine/system_facts.h"
#include "winsim/module/module.h"

namespace {

namespace cli = winsim::cli;
namespace fs = std::filesystem;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

const cli::Tool kTool(
    "sysinfo",
    "usage: sysinfo [--machine-id ID] [--strip-microsoft] [--excluded-volumes] [--save FILE] [--old FILE]\n"
    "Prints this machine's protected-system record (standard output; log lines go to standard error).\n"
    "--save writes the record to FILE; --old compares it with a record saved before and prints the\n"
    "change flags. Exit code 0 on success, 1 on a failure, 2 for a bad command line.\n");

bool SaveRecord(const rezeze::ProtectedSystem& record, const std::string& path) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << buffer->getBufferAsString();
  return static_cast<bool>(out.flush());
}

// The bytes of a record file; the cause on failure.
std::optional<std::string> ReadRecordFile(const std::string& path, std::string* cause) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *cause = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    *cause = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return bytes.str();
}

// Decodes through the bounded reader, so a damaged file is refused, never misread.
bool DecodeRecord(std::string data, const std::string& path, rezeze::ProtectedSystem* record, std::string* cause) {
  try {
    auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(data.data()),
                                                  static_cast<std::uint32_t>(data.size()));
    rezeze::BoundedProtocol protocol(buffer);
    record->read(&protocol);
    return true;
  } catch (const std::exception& e) {
    *cause = path + " is not a protected-system record: " + e.what();
    return false;
  }
}

// Copies the settings beside the command into `folder` and makes it the agent folder; the cause on failure.
std::optional<std::string> UseScratchAgentFolder(const fs::path& folder) {
  const fs::path settings = fs::path(winsim::ExecutablePathUtf8()).parent_path() / "rezeze.cfg";
  std::error_code error;
  if (fs::exists(settings, error)) fs::copy_file(settings, folder / "rezeze.cfg", error);
  if (error) return "cannot read the settings " + settings.string() + ": " + error.message();
  winsim::SetExecutableFolder(folder.string());
  return std::nullopt;
}

int Run(const std::vector<std::string>& args) {
  std::string machineId = "00000000-0000-0000-0000-000000000000";
  std::string oldPath, savePath;
  CollectOptions options;
  bool excludedVolumes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool valued = arg == "--machine-id" || arg == "--old" || arg == "--save";
    if (valued && (i + 1 >= args.size() || args[i + 1].empty())) return kTool.BadCommandLine(arg + " needs a value");
    if (arg == "--machine-id") machineId = args[++i];
    else if (arg == "--old") oldPath = args[++i];
    else if (arg == "--save") savePath = args[++i];
    else if (arg == "--strip-microsoft") options.stripMicrosoftFromOs = true;
    else if (arg == "--excluded-volumes") excludedVolumes = true;
    else return kTool.BadCommandLine("unknown argument: " + arg);
  }
  // The older record and the place of the new one are checked before the collection, which takes a while.
  rezeze::ProtectedSystem old;
  if (!oldPath.empty()) {
    std::string cause;
    std::optional<std::string> bytes = ReadRecordFile(oldPath, &cause);
    if (!bytes || !DecodeRecord(std::move(*bytes), oldPath, &old, &cause)) return kTool.Fail(cause);
  }
  if (!savePath.empty()) {
    std::error_code error;
    const fs::path save = fs::absolute(savePath, error);
    if (error || fs::is_directory(save, error) || !fs::is_directory(save.parent_path(), error))
      return kTool.Fail("cannot write " + savePath + ": not a file in an existing folder");
    savePath = save.string();
  }
  if (!kTool.PrepareMachineRoot()) return cli::kExitFailure;
  const std::string ownFolder = WideToUtf8(GetModuleDirectory());
  const winsim::ScratchFolder agentFolder("sysinfo");
  if (agentFolder.path().empty()) return kTool.Fail(std::string("cannot make a scratch folder: ") + std::strerror(errno));
  if (std::optional<std::string> cause = UseScratchAgentFolder(agentFolder.path())) return kTool.Fail(*cause);
  std::FILE* out = cli::SeparateStandardOutput();
  if (out == nullptr) return kTool.Fail(std::string("cannot set up standard output: ") + std::strerror(errno));
  if (winsim::SeedRegistryFromProfile() != winsim::kErrorSuccess)
    return kTool.Fail("the machine profile's registry seeds could not be written");
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.SetConsole(true);
  std::optional<SystemInfo> info = CollectSystemInfo(machineId, options);
  if (!info) return kTool.Fail("Cannot create system info.");
  // The agent's location is this command's folder, not the scratch folder the collection ran in.
  info->protectedSystem.agentLocation = ownFolder;
  std::ostringstream record;
  record << info->protectedSystem << '\n';
  std::fputs(record.str().c_str(), out);
  if (!savePath.empty() && !SaveRecord(info->protectedSystem, savePath))
    return kTool.Fail("cannot write " + savePath);
  if (!oldPath.empty()) {
    const SystemChangeFlags flags = ReportSystemInfoChanges(*info, old, excludedVolumes);
    std::fprintf(out, "change flags: 0x%02x\n", flags);
  }
  if (std::fclose(out) != 0) return kTool.Fail(std::string("cannot write standard output: ") + std::strerror(errno));
  return cli::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
