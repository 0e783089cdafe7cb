/*
 * Answers the hypervisor leaf with the profile's vendor text when there is one, otherwise with the
 * processor's own registers, and with four zeros on architectures without CPUID.
 */
#include "winsim/machine/cpuid.h"

#include <cstring>
#include <optional>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "winsim/profile/profile.h"

namespace winsim {

CpuidRegisters CpuidHypervisorLeaf() {
  CpuidRegisters regs;
  if (std::optional<std::string> vendor = profile::Text({"cpu", "hypervisor_vendor"})) {
    char bytes[12] = {};
    // A shorter vendor leaves NULs behind it; a longer one is cut at 12 bytes.
    std::memcpy(bytes, vendor->data(), vendor->size() < 12 ? vendor->size() : 12);
    std::memcpy(&regs.ebx, bytes, 4);
    std::memcpy(&regs.ecx, bytes + 4, 4);
    std::memcpy(&regs.edx, bytes + 8, 4);
    regs.eax = 0x40000000;
    return regs;
  }
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(0x40000000, 0, a, b, c, d);
  regs = {a, b, c, d};
#endif
  return regs;
}

}  // namespace winsim
