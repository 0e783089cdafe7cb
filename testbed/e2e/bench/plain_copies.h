// What the backup cycle benchmark sets the agent's rates against, each a tool run as a child process
// and timed whole: plain copies of the same bytes to a file, each made durable (ntfsclone of a
// snapshot image's used clusters, dd of the whole volume, dd of given runs of blocks), and as
// context b3sum of an image and the AES-128-GCM rate of `openssl speed`. Functions only; each
// throws std::runtime_error naming the tool that failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace cycle_bench {

// The allocated clusters' bytes of an NTFS image, from its $Bitmap (the ntfs-3g tools).
std::uint64_t UsedBytes(const std::filesystem::path& volumeImage, std::uint64_t clusterBytes);

// `ntfsclone` of the image's used clusters to `out` (a sparse image file), then fsync of `out`.
double NtfscloneSeconds(const std::filesystem::path& image, const std::filesystem::path& out);

// `dd` of the whole image to `out` in 1 MiB blocks with conv=fsync.
double DdSeconds(const std::filesystem::path& image, const std::filesystem::path& out);

// One run of blocks to copy: `length` bytes at `offset` of `from`.
struct CopyRun {
  std::filesystem::path from;
  std::uint64_t offset = 0, length = 0;
};
// One `dd` per run into `out` at the run's own offset, then fsync of `out`.
double DdRunsSeconds(const std::vector<CopyRun>& runs, const std::filesystem::path& out);

// `b3sum` of the image (its default threads).
double B3sumSeconds(const std::filesystem::path& image);

// `openssl speed -evp aes-128-gcm` (one thread, one second a size): bytes a second on its largest
// block size, from its last line.
double OpensslAesGcmBytesPerSecond();

}  // namespace cycle_bench
