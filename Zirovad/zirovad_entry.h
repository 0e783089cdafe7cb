// Zirovad's run: the command line, the run log, then the changed clusters of one volume between two
// of its snapshots, written as a ChunkBitmap file (with the snapshots' unprotected clusters beside it)
// and told by the exit code. One run per process, on its one thread; the run log, the crash filter and
// the timer are process-wide.
#pragma once

#include "Zirovad/zirovad_options.h"

namespace zirovad {

// The exit codes: 0 when the result file was written, otherwise the cause.
inline constexpr int kExitResultWritten = 0;
inline constexpr int kExitNoDirectoryBuffer = 101;
inline constexpr int kExitNoSnapshotList = 102;
inline constexpr int kExitSnapshotNotFound = 103;
inline constexpr int kExitNoVolumeData = 106;
inline constexpr int kExitNoBackupPrivilege = 107;
inline constexpr int kExitNoAllocationBitmap = 111;
inline constexpr int kExitShadowStorageFailed = 112;
inline constexpr int kExitCannotWriteBitmap = 113;
inline constexpr int kExitNoStoreFiles = 114;
inline constexpr int kExitCannotMarkFiles = 115;
inline constexpr int kExitBadCommandLine = 119;
inline constexpr int kExitEmptyUnprotected = 121;

// The environment variable of the tests' crash (a fault inside the run once its log is open):
// "access" makes an invalid memory access, "exception" throws an exception nobody catches.
inline constexpr char kTestCrashVariable[] = "ZIROVAD_TEST_CRASH";

// The whole run: crash filter, timer, below-normal priority, banner, command line (119 for a bad
// one, before any log), log, ComputeChangedBitmap, and the log's closing lines. The exit code.
int ZirovadEntry(int argc, const wchar_t* const* argv);

// The changed clusters from the working directory's snapshot listing, the two snapshot devices and
// the volume's shadow storage, saved at the output path (<Q>_unprotected.bin always in the working
// directory): the exit code. Writes to the open run log.
int ComputeChangedBitmap(const ZirovadOptions& options);

}  // namespace zirovad
