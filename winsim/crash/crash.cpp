#include "winsim/crash/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace winsim::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kAltStackBytes = 64 * 1024;

std::atomic<TopLevelFilter> g_filter{nullptr};
std::once_flag g_installOnce;

void DefaultAndRaise(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnSignal(int sig, siginfo_t* info, void* context) {
  TopLevelFilter filter = g_filter.load();
  if (filter == nullptr) {
    DefaultAndRaise(sig);
    return;
  }
  ExceptionRecord record;
  record.signal = sig;
  record.code = info ? info->si_code : 0;
  record.faultAddress = info ? info->si_addr : nullptr;
  ExceptionPointers pointers{&record, static_cast<ucontext_t*>(context)};
  filter(&pointers);
  DefaultAndRaise(sig);  // a filter that returns lets the fault end the process
}

void OnTerminate() {
  TopLevelFilter filter = g_filter.load();
  if (filter != nullptr) {
    ExceptionRecord record;
    record.signal = SIGABRT;
    record.fromTerminate = true;
    ExceptionPointers pointers{&record, nullptr};
    filter(&pointers);
  }
  std::abort();
}

void Install() {
  for (int sig : kSignals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(&OnTerminate);
}

void WriteText(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void CopyFile(int fd, const char* path) {
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) WriteText(fd, std::string(buf, static_cast<std::size_t>(n)));
  ::close(in);
}

std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

TopLevelFilter SetUnhandledExceptionFilter(TopLevelFilter filter) {
  std::call_once(g_installOnce, [] {
    Install();
    EnsureAltStackForThisThread();
  });
  return g_filter.exchange(filter);
}

namespace {

// The alternate stack this module gave the thread; disabled and unmapped when the thread ends, so a
// runtime that tears down the thread's signal stack never meets memory it did not map.
struct OwnAltStack {
  void* memory = nullptr;
  ~OwnAltStack() {
    if (memory == nullptr) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(memory, kAltStackBytes);
  }
};

}  // namespace

void EnsureAltStackForThisThread() {
  thread_local bool done = false;
  thread_local OwnAltStack own;
  if (done) return;
  done = true;
  // A thread that already has an alternate stack (one the runtime set up) keeps it.
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kAltStackBytes;
  if (sigaltstack(&ss, nullptr) == 0) {
    own.memory = memory;
  } else {
    munmap(memory, kAltStackBytes);
  }
}

bool LoadDumpLibrary() {
  const char* sw = std::getenv("WINSIM_DUMP_LIBRARY");
  return sw == nullptr || std::strcmp(sw, "unavailable") != 0;
}

bool MiniDumpWriteDump(int fd, pid_t process, std::uint32_t threadId, std::uint32_t dumpType,
                       const ExceptionPointers* exception) {
  if (fd < 0) return false;
  std::string head = "VODUZO-CRASHDUMP 1\n";
  head += "type: " + Hex(dumpType) + (dumpType == kMiniDumpNormal ? " normal\n" : " full\n");
  head += "process: " + std::to_string(process) + "\nthread: " + std::to_string(threadId) + "\n";
  if (exception && exception->record) {
    const ExceptionRecord& r = *exception->record;
    head += "signal: " + std::to_string(r.signal) + " (" + (strsignal(r.signal) ? strsignal(r.signal) : "?") + ")\n";
    head += "code: " + std::to_string(r.code) + "\n";
    head += "fault address: " + Hex(reinterpret_cast<std::uintptr_t>(r.faultAddress)) + "\n";
    head += std::string("origin: ") + (r.fromTerminate ? "std::terminate\n" : "signal\n");
  }
#if defined(__x86_64__)
  if (exception && exception->context) {
    static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp",
                                         "rbx", "rdx", "rax", "rcx", "rsp", "rip", "efl", "csgsfs", "err", "trapno",
                                         "oldmask", "cr2"};
    head += "registers:\n";
    for (int i = 0; i < NGREG; ++i)
      head += std::string("  ") + kNames[i] + " " + Hex(static_cast<std::uint64_t>(exception->context->uc_mcontext.gregs[i])) + "\n";
  }
#endif
  head += "backtrace:\n";
  WriteText(fd, head);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
  if (dumpType != kMiniDumpNormal) {
    WriteText(fd, "memory map:\n");
    CopyFile(fd, "/proc/self/maps");
    WriteText(fd, "status:\n");
    CopyFile(fd, "/proc/self/status");
  }
  return ::fsync(fd) == 0 || errno == EINVAL;
}

}  // namespace winsim::crash
