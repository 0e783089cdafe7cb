// The processor's hypervisor information: CPUID leaf 0x40000000, sub-leaf 0. The machine profile's
// "cpu": {"hypervisor_vendor": "..."} (up to 12 bytes, NULs allowed) replaces the live answer, so
// tests do not depend on the host being a virtual machine. Functions only; thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace winsim {

struct CpuidRegisters {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters CpuidHypervisorLeaf();

}  // namespace winsim
