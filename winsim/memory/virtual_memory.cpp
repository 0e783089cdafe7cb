/*
 * Provides zero-filled areas aligned to the granularity by mapping too much and trimming the ends.
 * The only state is an atomic failure code that makes allocations fail until it is reset.
 */
#include "winsim/memory/virtual_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace winsim {
namespace {

std::atomic<WinError> allocFailure{kErrorSuccess};

std::size_t Rounded(std::size_t size) {
  return (size + kAllocationGranularity - 1) / kAllocationGranularity * kAllocationGranularity;
}

}  // namespace

void* VirtualAlloc(std::size_t size, WinError* error) {
  *error = kErrorSuccess;
  if (WinError failure = allocFailure.load()) {
    *error = failure;
    return nullptr;
  }
  if (size == 0) {
    *error = kErrorInvalidParameter;
    return nullptr;
  }
  const std::size_t length = Rounded(size);
  // Map one granule more and trim both ends, so the area starts on the granularity.
  const std::size_t span = length + kAllocationGranularity;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    *error = kErrorNotEnoughMemory;
    return nullptr;
  }
  // For 70000 bytes the length is 131072 and the span 196608. If the mapping starts 4096 past a
  // granule boundary, 61440 bytes are cut in front and 4096 behind.
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kAllocationGranularity - 1) / kAllocationGranularity * kAllocationGranularity;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  return reinterpret_cast<void*>(aligned);
}

void VirtualFree(void* area, std::size_t size) {
  // Rounds as VirtualAlloc does, so the size asked for and the rounded size both release the whole
  // area.
  if (area) ::munmap(area, Rounded(size));
}

void SetVirtualAllocFailure(WinError error) { allocFailure.store(error); }

}  // namespace winsim
