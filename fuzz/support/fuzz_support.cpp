/*
 * Supplies the fuzz targets with their failure exit, the out-of-line parts of the input cursor and
 * field encoding, and one environment per process. The environment is built by whichever of the
 * four functions at the end is called first, and later calls share it. Building it redirects the
 * machine root and executable folder to temporary ones, then selects the log channel while keeping
 * the process's fault handlers.
 */
#include "fuzz/support/fuzz_support.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "common/logging/log_manager.h"
#include "common/logging/new_logger.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/crash/crash.h"
#include "winsim/module/module.h"

namespace fuzz {

void Fail(const char* file, int line, std::string_view what) {
  // A string_view need not end in a null byte, so the length is passed with the text.
  std::fprintf(stderr, "fuzz invariant broken at %s:%d: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

std::string_view Input::TakeBytes(std::size_t n) {
  // Clamping keeps at_ from passing size_, without which remaining() would wrap to a huge number.
  // The returned view points into the input's own buffer and lives no longer than it.
  if (n > remaining()) n = remaining();
  std::string_view field(reinterpret_cast<const char*>(data_ + at_), n);
  at_ += n;
  return field;
}

std::string Field(std::string_view bytes) {
  // Cut before the cast: a length of 70,000 would otherwise wrap to 4,464, and the reader would
  // take the rest of the bytes for later fields. "ab" encodes as 02 00 61 62.
  if (bytes.size() > 0xFFFF) bytes = bytes.substr(0, 0xFFFF);
  return Le(static_cast<std::uint16_t>(bytes.size())) + std::string(bytes);
}

namespace {

struct Environment {
  Environment() : root("fuzz-machine"), executable("fuzz-executable") {
    ::setenv("WINSIM_ROOT", root.path().c_str(), 1);
    winsim::SetExecutableFolderForTesting(executable.path().string());
    scratch = root.path() / "scratch";
    std::filesystem::create_directories(scratch);
    // Selecting a channel installs the product's crash handler, which would end the process with
    // exit code 1 before the sanitizers or libFuzzer see a fault: their handlers come back, and so
    // does the runtime's std::terminate, which names the escaping exception and aborts.
    constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    struct sigaction saved[4];
    // A null new action only reads the current handler, so this must run before SelectChannel. The
    // array size and both loop bounds must match kSignals.
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], nullptr, &saved[i]);
    const std::terminate_handler terminate = std::get_terminate();
    CLogManager& log = CLogManager::GetInstance();
    log.SelectChannel(kChannelAgent);
    log.SetVerbose(true);
    winsim::crash::SetUnhandledExceptionFilter(nullptr);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &saved[i], nullptr);
    std::set_terminate(terminate);
  }
  testbed::TempDir root;
  testbed::TempDir executable;
  std::filesystem::path scratch;
};

Environment& TheEnvironment() {
  // Built once on first use and destroyed at normal exit; an abort skips that, so the temporary
  // folders then remain.
  static Environment environment;
  return environment;
}

}  // namespace

void UseQuietEnvironment() { TheEnvironment(); }
const std::filesystem::path& MachineRoot() { return TheEnvironment().root.path(); }
const std::filesystem::path& ExecutableFolder() { return TheEnvironment().executable.path(); }
const std::filesystem::path& ScratchFolder() { return TheEnvironment().scratch; }

}  // namespace fuzz
