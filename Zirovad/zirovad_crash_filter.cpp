/*
 * Turns a fatal fault into log lines and a dump file named after the local time. Installing fills
 * one process-wide plan with the folder, the clock and the text buffers, and the filter later
 * works from that plan alone, so installation has to come first. On a crash the filter builds the
 * file name and the exception text, then tries the dump. If the dump cannot be created or written,
 * the exception text goes to the log, and after a failed write also to a file of its own.
 */
#include "Zirovad/zirovad_crash_filter.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "Zirovad/run_log.h"
#include "winsim/crash/fixed_text.h"
#include "winsim/crash/local_clock.h"
#include "winsim/files/file_system.h"
#include "winsim/files/unique_fd.h"
#include "winsim/messages/system_error.h"

namespace zirovad {
namespace {

using winsim::crash::FixedText;
using winsim::crash::FixedTextBuffer;

constexpr char kExceptionLog[] = "excdesc.log";

// Made when the filter is installed, used by the crash path only.
struct CrashPlan {
  winsim::UniqueFd folder;  // the working directory
  winsim::crash::LocalClock clock;
  winsim::crash::TopLevelFilter previous = nullptr;
  // Set by the first pass through the filter and not cleared afterwards, so the dump is attempted
  // once per process.
  std::atomic<bool> entered{false};
  // A name with a four-digit year takes 41 characters.
  FixedTextBuffer<96> dumpName;
  // The text takes at most 70 characters: 38 fixed, 8 each for code and flags, 16 for the address.
  FixedTextBuffer<128> exception;
  // Shared by every composed log line: each user clears it, fills it and writes it out before the
  // next one starts.
  FixedTextBuffer<512> line;
};

CrashPlan& Plan() {
  static CrashPlan* plan = new CrashPlan();  // lives to the exit: a crash may come at any time
  return *plan;
}

// Digits come out lowest first and are added in reverse after the zero padding. 0x1F with
// minDigits 4 gives 001F, and 0 still gives one digit.
FixedText& AddUpperHex(FixedText& text, std::uint64_t value, int minDigits) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value % 16];
    value /= 16;
  } while (value != 0);
  for (int i = n; i < minDigits; ++i) text.Add('0');
  while (n > 0) text.Add(digits[--n]);
  return text;
}

// "Exception:\nCode=0x%X\nAddress=0x%p\nFlags=0x%x": the signal, the fault address and the signal's
// code (what the system says of the fault's cause).
void DescribeException(const winsim::crash::ExceptionPointers* pointers, FixedText& text) {
  const winsim::crash::ExceptionRecord* record = pointers != nullptr ? pointers->record : nullptr;
  text.Clear();
  text.Add("Exception:\nCode=0x");
  AddUpperHex(text, record != nullptr ? static_cast<std::uint32_t>(record->signal) : 0, 1);
  text.Add("\nAddress=0x");
  AddUpperHex(text, record != nullptr ? reinterpret_cast<std::uintptr_t>(record->faultAddress) : 0, 16);
  text.Add("\nFlags=0x").AddHex(record != nullptr ? static_cast<std::uint32_t>(record->code) : 0, 1);
}

// Opens relative to the folder kept at install, so a later change of working directory does not
// move the files. An existing file is emptied, and a symbolic link at that name makes the open
// fail.
int CreateInFolder(const CrashPlan& plan, const char* name) {
  return ::openat(plan.folder.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void LogSavingError(CrashPlan& plan, std::uint32_t error) {
  plan.line.Clear();
  plan.line.Add("Error while saving temp dump file (").AddUnsigned(error).Add(")\n").Add(plan.exception.view());
  WriteLogOnCrashPath(kLogErrors, plan.line.view());
}

}  // namespace

void InstallZirovadCrashFilter() {
  CrashPlan& plan = Plan();
  plan.folder.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  plan.clock.Prepare();
  // Comes last, once the plan has been allocated and filled, because the filter may run from here
  // on.
  plan.previous = winsim::crash::SetUnhandledExceptionFilter(&ZirovadCrashFilter);
}

long ZirovadCrashFilter(winsim::crash::ExceptionPointers* pointers) {
  CrashPlan& plan = Plan();
  if (plan.entered.exchange(true)) return 0;  // a fault inside the filter: it ends the process
  winsim::crash::FlushStandardStreams();  // what the run printed comes before the dump
  WriteLogOnCrashPath(kLogErrors, "Creating crush dump file...");
  const winsim::crash::CivilTime now = plan.clock.Now();
  plan.dumpName.Clear();
  plan.dumpName.Add("zirovad_crashdump_").AddDecimal(now.year).Add('.').AddDecimal(now.month, 2).Add('.');
  plan.dumpName.AddDecimal(now.day, 2).Add('_').AddDecimal(now.hour, 2).Add('.').AddDecimal(now.minute, 2).Add('.');
  plan.dumpName.AddDecimal(now.second, 2).Add(".dmp");
  // Built before the dump is tried, since both failure branches below use it.
  DescribeException(pointers, plan.exception);

  if (!winsim::crash::LoadDumpLibrary()) {
    WriteLogOnCrashPath(kLogErrors, "DBGHELP.DLL not found");
  } else if (const int dump = CreateInFolder(plan, plan.dumpName.c_str()); dump < 0) {
    LogSavingError(plan, winsim::Win32ErrorFromErrno(errno));
  } else {
    const auto thread = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    if (winsim::crash::MiniDumpWriteDump(dump, ::getpid(), thread, kDumpWithIndirectlyReferencedMemory, pointers)) {
      plan.line.Clear();
      plan.line.Add("Fatal error during program execution\nCrash dump was saved to ").Add(plan.dumpName.view());
      WriteLogOnCrashPath(kLogErrors, plan.line.view());
    } else {
      // Taken before the description file is opened and written, as those calls can overwrite
      // errno.
      const std::uint32_t error = winsim::Win32ErrorFromErrno(errno);
      if (const int description = CreateInFolder(plan, kExceptionLog); description >= 0) {
        winsim::WriteAll(winsim::RealFileSystem(), description, plan.exception.c_str(), plan.exception.size());
        ::close(description);
      }
      LogSavingError(plan, error);
    }
    ::close(dump);
  }
  winsim::crash::SetUnhandledExceptionFilter(plan.previous);
  plan.line.Clear();
  plan.line.Add("Crush dump file '").Add(plan.dumpName.view()).Add("' was saved");
  WriteLogOnCrashPath(kLogErrors, plan.line.view());
  return 0;  // the fault, raised again with its default action, ends the process
}

}  // namespace zirovad
