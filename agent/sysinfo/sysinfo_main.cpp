// sysinfo: collects the system information of the machine under WINSIM_ROOT (its machine profile
// seeds the registry stand-in first), prints the protected-system record and the summary lines,
// and with --old the change flags against an older record saved with --save.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "agent/sysinfo/change_report.h"
#include "agent/sysinfo/system_info.h"
#include "common/logging/log_manager.h"
#include "winsim/machine/system_facts.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

int Usage() {
  std::fprintf(stderr,
               "usage: sysinfo [--machine-id ID] [--strip-microsoft] [--excluded-volumes] [--save FILE] [--old FILE]\n");
  return 2;
}

bool SaveRecord(const rezeze::ProtectedSystem& record, const std::string& path) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << buffer->getBufferAsString();
  return static_cast<bool>(out.flush());
}

bool LoadRecord(const std::string& path, rezeze::ProtectedSystem* record) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string data = bytes.str();
  try {
    auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(data.data()),
                                                  static_cast<std::uint32_t>(data.size()));
    TBinaryProtocol protocol(buffer);
    record->read(&protocol);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sysinfo: %s is not a protected-system record: %s\n", path.c_str(), e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string machineId = "00000000-0000-0000-0000-000000000000";
  std::string oldPath, savePath;
  CollectOptions options;
  bool excludedVolumes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--machine-id" && i + 1 < argc) machineId = argv[++i];
    else if (arg == "--old" && i + 1 < argc) oldPath = argv[++i];
    else if (arg == "--save" && i + 1 < argc) savePath = argv[++i];
    else if (arg == "--strip-microsoft") options.stripMicrosoftFromOs = true;
    else if (arg == "--excluded-volumes") excludedVolumes = true;
    else return Usage();
  }
  if (winsim::SeedRegistryFromProfile() != winsim::kErrorSuccess) {
    std::fprintf(stderr, "sysinfo: the machine profile's registry seeds could not be written\n");
    return 1;
  }
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.SetConsole(true);
  std::optional<SystemInfo> info = CollectSystemInfo(machineId, options);
  if (!info) {
    std::fprintf(stderr, "sysinfo: Cannot create system info.\n");
    return 1;
  }
  std::cout << info->protectedSystem << std::endl;
  if (!savePath.empty() && !SaveRecord(info->protectedSystem, savePath)) {
    std::fprintf(stderr, "sysinfo: cannot write %s\n", savePath.c_str());
    return 1;
  }
  if (!oldPath.empty()) {
    rezeze::ProtectedSystem old;
    if (!LoadRecord(oldPath, &old)) return 1;
    const SystemChangeFlags flags = ReportSystemInfoChanges(*info, old, excludedVolumes);
    std::printf("change flags: 0x%02x\n", flags);
  }
  return 0;
}
