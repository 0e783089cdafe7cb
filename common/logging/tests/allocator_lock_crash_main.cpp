// A program for the crash handler's tests: it starts the agent's logging in the folder named by its
// first argument ("normal", "full" dumps or "console" mode by its second), parks a second thread inside
// the allocator holding the lock that every later allocation waits for, and then makes an invalid
// access. A crash path that allocates waits for ever; a sound one writes its dump and ends with exit
// code 1.
//
// The lock sits in the allocator itself: in the sanitized build in the sanitizer's allocation hooks,
// otherwise in this program's malloc, free, calloc and realloc, which the C library and the C++
// runtime call for every allocation.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/logging/crash_handler.h"
#include "common/logging/log_manager.h"
#include "winsim/module/module.h"

extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0";
}

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_parker{0};
std::atomic<bool> g_parked{false};
pthread_mutex_t g_allocatorLock = PTHREAD_MUTEX_INITIALIZER;

long ThreadId() { return syscall(SYS_gettid); }

// Runs inside every allocation and release. Once armed, each takes the allocator's lock; the parker
// thread takes it and never gives it back.
void AllocatorGate() {
  if (!g_armed.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&g_allocatorLock);
  if (ThreadId() == g_parker.load()) {
    g_parked.store(true);
    for (;;) pause();
  }
  pthread_mutex_unlock(&g_allocatorLock);
}

__attribute__((noinline)) void WriteToNoAccessPage() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(3);
  *static_cast<volatile int*>(page) = 1;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
namespace {
void MallocHook(const volatile void*, std::size_t) { AllocatorGate(); }
void FreeHook(const volatile void*) { AllocatorGate(); }
void InstallGate() { __sanitizer_install_malloc_and_free_hooks(&MallocHook, &FreeHook); }
}  // namespace
#else
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
  AllocatorGate();
  return __libc_malloc(size);
}
void free(void* block) {
  AllocatorGate();
  __libc_free(block);
}
void* calloc(std::size_t count, std::size_t size) {
  AllocatorGate();
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  AllocatorGate();
  return __libc_realloc(block, size);
}
}
namespace {
void InstallGate() {}
}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[2];
  winsim::SetExecutableFolderForTesting(argv[1]);
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();
  if (mode == "full") CCrashHandler::GetInstance().UseFullDumps();
  if (mode == "console") log.SetConsole(true);
  log.LogInfo(kLogToFile, L"Parking a thread in the allocator\r\n");
  InstallGate();
  std::thread parker([] {
    g_parker.store(ThreadId());
    while (!g_armed.load()) sched_yield();
    void* volatile block = std::malloc(32);  // parks inside
    std::free(block);
  });
  while (g_parker.load() == 0) sched_yield();
  g_armed.store(true, std::memory_order_release);
  // From here on this thread allocates nothing.
  while (!g_parked.load()) sched_yield();
  WriteToNoAccessPage();
  parker.join();
  return 4;
}
