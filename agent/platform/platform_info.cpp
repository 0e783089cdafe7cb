/*
 * Probes firmware, architecture, processor count and Windows identity into one record, then picks
 * the snapshot tool from it. Probe fills each field with a usable fallback, so the getters need no
 * error path.
 */
#include "agent/platform/platform_info.h"

#include "common/logging/module_directory.h"
#include "winsim/machine/system_facts.h"

namespace {

std::uint32_t ArchitectureOfMachine(std::uint16_t machine) {
  switch (machine) {
    case winsim::kImageFileMachineI386: return 1;
    case winsim::kImageFileMachineAmd64: return 2;
    case winsim::kImageFileMachineArm64: return 3;
    default: return 0;
  }
}

std::uint32_t ArchitectureOfProcessor(std::uint16_t architecture) {
  switch (architecture) {
    case winsim::kProcessorArchitectureIntel: return 1;
    case winsim::kProcessorArchitectureAmd64: return 2;
    case winsim::kProcessorArchitectureArm64: return 3;
    default: return 0;
  }
}

}  // namespace

const CPlatformInfo& CPlatformInfo::GetInstance() {
  static const CPlatformInfo instance = ProbeNow();
  return instance;
}

CPlatformInfo CPlatformInfo::ProbeNow() {
  CPlatformInfo info;
  info.Probe();
  return info;
}

int CPlatformInfo::GetOsVersionCode() const { return osIdentity_ ? osIdentity_->versionCode : 13; }

std::wstring CPlatformInfo::GetSnapshotToolFileName() const {
  const int code = GetOsVersionCode();
  // Without an identity the code is 13, which selects the last variant. Only architecture 2 gets
  // the x64 build; ARM64 and unknown machines get the x86 one.
  const wchar_t* variant = code <= 1 ? L"drevik-xp" : code <= 4 ? L"drevik-2003" : code == 5 ? L"drevik-2008"
                                                                                            : L"drevik-2008-r2";
  return GetModuleDirectory() + variant + (nativeArchitecture_ == 2 ? L"-x64.exe" : L"-x86.exe");
}

void CPlatformInfo::Probe() {
  winsim::WinError firmwareError = winsim::kErrorSuccess;
  winsim::GetFirmwareEnvironmentVariableW(L"", L"{00000000-0000-0000-0000-000000000000}", nullptr, 0, &firmwareError);
  // The variable itself is not wanted, only the error: Windows reports an invalid function on
  // legacy BIOS, so any other outcome counts as UEFI.
  isUefi_ = firmwareError != winsim::kErrorInvalidFunction;

  nativeArchitecture_ = 2;
  processorCount_ = 1;
  osIdentity_ = DetectOsVersion();

  winsim::SystemInfo system;
  winsim::GetNativeSystemInfo(&system);
  std::uint16_t processMachine = 0;
  std::uint16_t nativeMachine = 0;
  if (winsim::HasIsWow64Process2() &&
      winsim::IsWow64Process2(&processMachine, &nativeMachine) == winsim::kErrorSuccess &&
      nativeMachine != processMachine) {
    nativeArchitecture_ = ArchitectureOfMachine(nativeMachine);
  }
  // 2 is also the preset, so it may mean that IsWow64Process2 gave no answer; it and 0 are settled
  // by the native system information. A 1 or 3 found above stands.
  if (nativeArchitecture_ == 0 || nativeArchitecture_ == 2)
    nativeArchitecture_ = ArchitectureOfProcessor(system.processorArchitecture);
  processorCount_ = system.numberOfProcessors == 0 ? 1 : system.numberOfProcessors;
}
