// The check of one backed-up volume against its snapshot: the seam where the scenarios call the
// volume verifier. Until the verifier script is in the tree it compares the allocated clusters
// itself, with the ntfs-3g tools as the only reader of the snapshot's structures (no agent code).
// Functions only; safe from any thread on distinct files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e {

struct VolumeBackup {
  std::string name;                  // "C:", for the printed line
  std::filesystem::path snapshot;    // the released shadow copy's image the backup read
  std::filesystem::path appliance;   // the appliance's copy of that backup
  std::uint64_t offset = 0;          // where the volume's first byte lies in the appliance's copy
  std::vector<std::string> ignored;  // NTFS paths ("/Temp/x.tmp") of files the backup leaves out
};

// An NTFS image's cluster size from its boot sector (0 when unreadable), its allocated clusters from
// its $Bitmap, and the clusters of a file's unnamed data stream from its run list (ntfsinfo); none
// when the tool cannot read them.
std::uint64_t ClusterBytes(const std::filesystem::path& image);
std::optional<std::set<std::uint64_t>> AllocatedClusters(const std::filesystem::path& image);
std::optional<std::set<std::uint64_t>> FileClusters(const std::filesystem::path& image, const std::string& path);

// Prints "<name>: <counts> identical" and gives an empty text when every allocated cluster of the
// snapshot outside the ignored files is equal in the appliance's copy and every 64 KiB block lying
// wholly inside an ignored file is absent (zeros) there; otherwise gives the first differing
// cluster (also printed).
std::string VerifyVolume(const VolumeBackup& backup);

}  // namespace e2e
