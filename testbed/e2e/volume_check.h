// The check of one backed-up volume against its snapshot: the seam where the scenarios call the
// volume verifier (testbed/verify/verify_volume.py). Where the tree does not hold the verifier it
// compares the allocated clusters itself, with the ntfs-3g tools as the only reader of the
// snapshot's structures (no agent code). Functions only; safe from any thread on distinct files.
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
  // For the verifier's file and hash checks (the cluster comparison uses none of them): the machine's
  // description, the volume's letter and the change lists applied before the backup, in order; the
  // agent's hash file of the volume when it is this backup's (empty: not checked).
  std::filesystem::path manifest;
  std::string letter;
  std::vector<std::filesystem::path> changes;
  std::filesystem::path hashFile;
  // The length the put of the volume's last block carried in this backup, when the journal shows one
  // uncompressed: that block's hash record is checked over this length.
  std::optional<std::uint32_t> lastPutLength;
};

// An NTFS image's cluster size from its boot sector (0 when unreadable), its allocated clusters from
// its $Bitmap, and the clusters of a file's unnamed data stream from its run list (ntfsinfo); none
// when the tool cannot read them.
std::uint64_t ClusterBytes(const std::filesystem::path& image);
std::optional<std::set<std::uint64_t>> AllocatedClusters(const std::filesystem::path& image);
std::optional<std::set<std::uint64_t>> FileClusters(const std::filesystem::path& image, const std::string& path);

// Prints "<name>: <counts> identical" and gives an empty text when the backup verifies: every
// allocated cluster of the snapshot outside the ignored files equal in the appliance's copy, every
// 64 KiB block lying wholly inside an ignored file absent (zeros) there, and with the verifier its
// further checks; otherwise prints and gives the first difference.
std::string VerifyVolume(const VolumeBackup& backup);

}  // namespace e2e
