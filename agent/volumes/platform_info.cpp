/*
 * Gathers the machine facts once, on the first GetInstance call. Probe prefers the machine profile
 * for firmware and processor and otherwise asks Linux, while the operating system's identity comes
 * from DetectOsVersion.
 */
#include "agent/volumes/platform_info.h"

#include <sys/utsname.h>

#include <filesystem>
#include <string>
#include <thread>

#include "winsim/profile/profile.h"

const CPlatformInfo& CPlatformInfo::GetInstance() {
  static const CPlatformInfo instance = [] {
    CPlatformInfo info;
    info.Probe();
    return info;
  }();
  return instance;
}

int CPlatformInfo::GetOsVersionCode() const { return osIdentity_ ? osIdentity_->versionCode : 13; }

void CPlatformInfo::Probe() {
  // Firmware and processor facts: the machine profile's "firmware" ("uefi"/"bios") and
  // "cpu": {"architecture": n, "count": n}, else what Linux reports.
  if (std::optional<std::string> firmware = winsim::profile::Text({"firmware"})) {
    // Any profile text other than "uefi" counts as BIOS.
    isUefi_ = *firmware == "uefi";
  } else {
    isUefi_ = std::filesystem::exists("/sys/firmware/efi");
  }
  osIdentity_ = DetectOsVersion();
  if (std::optional<std::int64_t> arch = winsim::profile::Integer({"cpu", "architecture"})) {
    nativeArchitecture_ = static_cast<std::uint32_t>(*arch);
  } else {
    // Zero-initialised, so a failed uname leaves an empty machine name and architecture 0.
    utsname name{};
    uname(&name);
    const std::string machine = name.machine;
    if (machine == "x86_64") nativeArchitecture_ = 2;
    else if (machine == "aarch64") nativeArchitecture_ = 3;
    else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") nativeArchitecture_ = 1;
    else nativeArchitecture_ = 0;
  }
  if (std::optional<std::int64_t> count = winsim::profile::Integer({"cpu", "count"})) {
    processorCount_ = static_cast<std::uint32_t>(*count);
  } else {
    // hardware_concurrency may answer 0 when the count is unknown.
    processorCount_ = std::max(1u, std::thread::hardware_concurrency());
  }
  if (processorCount_ == 0) processorCount_ = 1;
}
