// CPlatformInfo: the machine facts probed once per process (firmware kind, native architecture,
// processor count, operating-system identity) and the snapshot tool that suits them. GetInstance
// builds it under a one-time initialisation, so other threads wait for the probe; the record is
// immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/platform/os_identity.h"

class CPlatformInfo {
 public:
  static const CPlatformInfo& GetInstance();
  // A record probed now, apart from the process-wide one: for tools and tests of other machines.
  static CPlatformInfo ProbeNow();

  bool isUefi() const { return isUefi_; }
  // 1 x86, 2 x64, 3 ARM64, 0 anything else.
  std::uint32_t nativeArchitecture() const { return nativeArchitecture_; }
  std::uint32_t processorCount() const { return processorCount_; }
  std::optional<OsIdentity> GetOsVersion() const { return osIdentity_; }
  // The identity's version code, 13 without an identity.
  int GetOsVersionCode() const;
  // The agent folder, the snapshot tool's variant for this Windows ("drevik-xp", "drevik-2003",
  // "drevik-2008" or "drevik-2008-r2") and "-x64.exe" on x64, else "-x86.exe".
  std::wstring GetSnapshotToolFileName() const;

 private:
  CPlatformInfo() = default;
  void Probe();

  bool isUefi_ = false;
  std::uint32_t nativeArchitecture_ = 2;
  std::uint32_t processorCount_ = 1;
  std::optional<OsIdentity> osIdentity_;
};
