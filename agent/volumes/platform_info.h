// CPlatformInfo: the machine facts probed once per process (firmware kind, native architecture,
// processor count, operating-system identity). GetInstance builds it under a one-time
// initialisation, so other threads wait for the probe; the record is immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/sysinfo/os_identity.h"

class CPlatformInfo {
 public:
  static const CPlatformInfo& GetInstance();

  bool isUefi() const { return isUefi_; }
  // 1 x86, 2 x64, 3 ARM64, 0 anything else.
  std::uint32_t nativeArchitecture() const { return nativeArchitecture_; }
  std::uint32_t processorCount() const { return processorCount_; }
  std::optional<OsIdentity> GetOsVersion() const { return osIdentity_; }
  // The identity's version code, 13 without an identity.
  int GetOsVersionCode() const;

 private:
  CPlatformInfo() = default;
  void Probe();

  bool isUefi_ = false;
  std::uint32_t nativeArchitecture_ = 2;
  std::uint32_t processorCount_ = 1;
  std::optional<OsIdentity> osIdentity_;
};
