#include "winsim/crash/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include "winsim/crash/fixed_text.h"
#include "winsim/files/file_system.h"

namespace winsim::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kAltStackBytes = 64 * 1024;

std::atomic<TopLevelFilter> g_filter{nullptr};
std::once_flag g_installOnce;
std::atomic<bool> g_installed{false};
// The dump library switch, read at installation so the crash path need not read the environment.
std::atomic<bool> g_libraryAvailable{true};

bool LibrarySwitchAllowsLoading() {
  const char* sw = std::getenv("WINSIM_DUMP_LIBRARY");
  return sw == nullptr || std::strcmp(sw, "unavailable") != 0;
}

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
  if (info != nullptr) {
    record.code = info->si_code;
    // For a sent signal si_addr overlays the sender's pid: report the sender instead.
    record.sent = info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
    if (record.sent) {
      record.senderPid = info->si_pid;
      record.senderUid = info->si_uid;
    } else {
      record.faultAddress = info->si_addr;
    }
  }
  ExceptionPointers pointers{&record, static_cast<ucontext_t*>(context)};
  filter(&pointers);
  DefaultAndRaise(sig);  // a filter that returns lets the fault end the process
}

WINSIM_CRASH_PATH void OnTerminate() {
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
  g_libraryAvailable.store(LibrarySwitchAllowsLoading());
  // The first backtrace loads the unwinder (and allocates): done here, not on the crash path.
  void* frames[4];
  (void)backtrace(frames, 4);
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

// The real file calls allocate nothing and take no lock.
void WriteText(int fd, std::string_view text) { (void)WriteAll(RealFileSystem(), fd, text.data(), text.size()); }

void CopyFile(int fd, const char* path) {
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
    WriteText(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  ::close(in);
}

FixedText& AddHex64(FixedText& text, std::uint64_t v) { return text.Add("0x").AddHex(v, 16); }

}  // namespace

TopLevelFilter SetUnhandledExceptionFilter(TopLevelFilter filter) {
  // The crash path restores a filter: once installed, no call_once (and its thread-local state).
  if (!g_installed.load()) {
    std::call_once(g_installOnce, [] {
      Install();
      EnsureAltStackForThisThread();
      g_installed.store(true);
    });
  }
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

void FlushStandardStreams() {
  for (FILE* stream : {stdout, stderr}) {
    if (ftrylockfile(stream) != 0) continue;
    (void)fflush_unlocked(stream);
    funlockfile(stream);
  }
}

bool LoadDumpLibrary() {
  return g_installed.load() ? g_libraryAvailable.load() : LibrarySwitchAllowsLoading();
}

bool MiniDumpWriteDump(int fd, pid_t process, std::uint32_t threadId, std::uint32_t dumpType,
                       const ExceptionPointers* exception) {
  if (fd < 0) return false;
  // Built line by line in a small buffer: nothing here allocates, formats through stdio or locks.
  FixedTextBuffer<256> line;
  auto flush = [&] {
    WriteText(fd, line.view());
    line.Clear();
  };
  line.Add("VODUZO-CRASHDUMP 1\ntype: ");
  AddHex64(line, dumpType).Add(dumpType == kMiniDumpNormal ? " normal\n" : " full\n");
  flush();
  line.Add("process: ").AddDecimal(process).Add("\nthread: ").AddUnsigned(threadId).Add('\n');
  flush();
  if (exception && exception->record) {
    const ExceptionRecord& r = *exception->record;
    const char* description = sigdescr_np(r.signal);
    line.Add("signal: ").AddDecimal(r.signal).Add(" (").Add(description ? description : "?").Add(")\n");
    flush();
    line.Add("code: ").AddDecimal(r.code).Add('\n');
    if (r.sent) {
      line.Add("sender pid: ").AddDecimal(r.senderPid).Add("\nsender uid: ").AddUnsigned(r.senderUid).Add('\n');
    } else {
      AddHex64(line.Add("fault address: "), reinterpret_cast<std::uintptr_t>(r.faultAddress)).Add('\n');
    }
    line.Add(r.fromTerminate ? "origin: std::terminate\n" : "origin: signal\n");
    flush();
  }
#if defined(__x86_64__)
  if (exception && exception->context) {
    static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp",
                                         "rbx", "rdx", "rax", "rcx", "rsp", "rip", "efl", "csgsfs", "err", "trapno",
                                         "oldmask", "cr2"};
    line.Add("registers:\n");
    flush();
    for (int i = 0; i < NGREG; ++i) {
      line.Add("  ").Add(kNames[i]).Add(' ');
      AddHex64(line, static_cast<std::uint64_t>(exception->context->uc_mcontext.gregs[i])).Add('\n');
      flush();
    }
  }
#endif
  WriteText(fd, "backtrace:\n");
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
