/*
 * Measures child processes by wall clock: a steady clock is read, Run launches the tool and waits
 * for it, and Since gives the elapsed seconds, process start included. The copy functions also
 * count the flush to disk, since data still in the page cache would make a copy look faster than
 * it is. The openssl figure is not timed here but parsed from the table the tool prints.
 */
#include "testbed/e2e/bench/plain_copies.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testbed/mkmachine/disk_tools.h"
#include "testbed/process/run_command.h"

namespace cycle_bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Run(const std::vector<std::string>& argv) {
  const testbed::CommandResult r = testbed::RunProgram(argv);
  if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.exitCode) + "): " + r.err);
}

// fsync flushes the file's cached data whichever process wrote it, so reopening a child's output
// is enough. Without O_CREAT a missing output is an error.
void Fsync(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot fsync " + file.string());
  }
  ::close(fd);
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

std::uint64_t UsedBytes(const fs::path& volumeImage, std::uint64_t clusterBytes) {
  return testbed::disk_tools::NtfsAllocatedClusters(volumeImage).size() * clusterBytes;
}

double NtfscloneSeconds(const fs::path& image, const fs::path& out) {
  const Clock::time_point start = Clock::now();
  Run({"ntfsclone", "--quiet", "--force", "--overwrite", out.string(), image.string()});
  Fsync(out);
  return Since(start);
}

double DdSeconds(const fs::path& image, const fs::path& out) {
  const Clock::time_point start = Clock::now();
  Run({"dd", "if=" + image.string(), "of=" + out.string(), "bs=1M", "conv=fsync", "status=none"});
  return Since(start);
}

// conv=notrunc keeps what earlier runs wrote to the same file. Offsets and lengths are passed as
// bytes, so a run need not be a multiple of the 64 KiB block.
double DdRunsSeconds(const std::vector<CopyRun>& runs, const fs::path& out) {
  const Clock::time_point start = Clock::now();
  for (const CopyRun& run : runs)
    Run({"dd", "if=" + run.from.string(), "of=" + out.string(), "bs=64K", "iflag=skip_bytes,count_bytes",
         "oflag=seek_bytes", "conv=notrunc", "skip=" + std::to_string(run.offset), "seek=" + std::to_string(run.offset),
         "count=" + std::to_string(run.length), "status=none"});
  // With no runs, no dd has created the file and opening it could fail.
  if (!runs.empty()) Fsync(out);
  return Since(start);
}

double B3sumSeconds(const fs::path& image) {
  const Clock::time_point start = Clock::now();
  Run({"b3sum", "--no-names", image.string()});
  return Since(start);
}

double OpensslAesGcmBytesPerSecond() {
  const testbed::CommandResult r = testbed::RunProgram({"openssl", "speed", "-seconds", "1", "-evp", "aes-128-gcm"});
  if (r.exitCode != 0) throw std::runtime_error("openssl speed failed: " + r.err);
  // The table's line: "AES-128-GCM  123.45k  ...  4567890.12k", thousands of bytes a second.
  std::istringstream lines(r.out);
  double rate = 0;
  for (std::string line; std::getline(lines, line);) {
    std::string upper;
    // The upper-case copy serves the comparison alone, so either spelling of the cipher's name
    // matches.
    for (char c : line) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("AES-128-GCM", 0) != 0) continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    if (last == std::string::npos || line[last] != 'k') continue;
    // Isolates the last column: "4567890.12k" becomes 4567890.12 and then 4,567,890,120 bytes a
    // second. If no blank precedes it, npos + 1 is 0, the start of the line. A later matching line
    // replaces the rate.
    const std::size_t from = line.find_last_of(" \t", last) + 1;
    rate = std::stod(line.substr(from, last - from)) * 1000;
  }
  if (rate <= 0) throw std::runtime_error("openssl speed printed no AES-128-GCM rate: " + r.out);
  return rate;
}

}  // namespace cycle_bench
