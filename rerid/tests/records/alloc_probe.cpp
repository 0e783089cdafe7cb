/*
 * Replaces the global operator new and delete so that requests pass through allocate(), which
 * raises g_largest to the biggest size seen while g_active is set. A LargestAllocation resets and
 * starts the recording, its destructor stops it, and bytes() reads the maximum.
 */
#include "alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_active{false};
std::atomic<size_t> g_largest{0};

void* allocate(size_t n) {
  if (g_active.load(std::memory_order_relaxed)) {
    size_t cur = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends once n is stored or another thread has
    // stored something at least as large.
    while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
    }
  }
  // malloc(0) may return null, which would be mistaken for exhausted memory.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace rerid::db::test {

LargestAllocation::LargestAllocation() {
  // Reset before activating; the other order could wipe out a request just recorded.
  g_largest = 0;
  g_active = true;
}
LargestAllocation::~LargestAllocation() { g_active = false; }
size_t LargestAllocation::bytes() const { return g_largest.load(); }

}  // namespace rerid::db::test
