/*
 * Checks that an appliance's copy of a volume matches the snapshot it was taken from, and answers
 * with an empty string when it does or the fault's text when not. When the verifier script exists,
 * it decides by its exit code. Otherwise the clusters marked in the snapshot's $Bitmap are
 * compared one by one, leaving out those of ignored files, and then blocks lying wholly in ignored
 * clusters must read as zeros in the copy. The cluster helpers read an NTFS image directly or
 * through external tools, and their numbers count from the volume's start.
 */
#include "testbed/e2e/volume_check.h"

#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/process/run_command.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 65536;

// Prints the fault under the volume's name and hands the text back, so a check can report and
// return in one statement.
std::string Fault(const VolumeBackup& b, const std::string& text) {
  std::cout << b.name << ": " << text << std::endl;
  return text;
}

}  // namespace

// Multiplies two boot sector fields: bytes per sector, little-endian at 0x0B, and sectors per
// cluster at 0x0D. Bytes 00 02 and 08 give 512 * 8 = 4096. An image too short to hold a boot
// sector gives 0, which callers must test before dividing by it.
std::uint64_t ClusterBytes(const fs::path& image) {
  const std::string boot = testbed::ReadRange(image, 0, 512);
  if (boot.size() < 512) return 0;
  const std::uint64_t sectorBytes = static_cast<unsigned char>(boot[0x0B]) | static_cast<unsigned char>(boot[0x0C]) << 8;
  return sectorBytes * static_cast<unsigned char>(boot[0x0D]);
}

std::optional<std::set<std::uint64_t>> AllocatedClusters(const fs::path& image) {
  const std::optional<std::string> bitmap = testbed::disk_tools::NtfsCat(image, "$Bitmap");
  if (!bitmap) return std::nullopt;
  std::set<std::uint64_t> clusters;
  // Bits run from the lowest of each byte, so bit 2 of byte 1 is cluster 10. The bitmap is padded
  // to whole bytes and more, so the set may hold numbers past the volume's end.
  for (std::uint64_t c = 0; c < bitmap->size() * 8; ++c)
    if ((*bitmap)[c / 8] >> (c % 8) & 1) clusters.insert(c);
  return clusters;
}

// Takes the clusters from the run lines ntfsinfo prints. Nullopt means the tool failed; a file
// without run lines, such as one stored inside its MFT record, gives an empty set.
std::optional<std::set<std::uint64_t>> FileClusters(const fs::path& image, const std::string& path) {
  const testbed::CommandResult info = testbed::RunProgram({"ntfsinfo", "-F", path, "-v", image.string()});
  if (info.exitCode != 0) return std::nullopt;
  static const std::regex run(R"(^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)", std::regex::icase);
  std::set<std::uint64_t> clusters;
  std::istringstream lines(info.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, run)) continue;
    // The second column is the run's first cluster on the volume and the third its length, both
    // hex: 0x64 and 0x3 add clusters 100, 101 and 102.
    const std::uint64_t lcn = std::stoull(m[2], nullptr, 16), length = std::stoull(m[3], nullptr, 16);
    for (std::uint64_t c = 0; c < length; ++c) clusters.insert(lcn + c);
  }
  return clusters;
}

namespace {

// The verifier script's run; its lines are printed under the volume's name.
std::string RunVerifier(const VolumeBackup& b) {
  std::vector<std::string> argv{"/usr/bin/python3", VERIFY_VOLUME_SCRIPT, "--snapshot", b.snapshot.string(), "--backup",
                                b.appliance.string(), "--offset", std::to_string(b.offset)};
  for (const std::string& file : b.ignored) argv.insert(argv.end(), {"--ignore", file});
  // Change lists are passed only along with a manifest, in the order they are held.
  if (!b.manifest.empty()) {
    argv.insert(argv.end(), {"--manifest", b.manifest.string(), "--volume", b.letter});
    for (const fs::path& changes : b.changes) argv.insert(argv.end(), {"--changes", changes.string()});
  }
  if (!b.hashFile.empty()) {
    argv.insert(argv.end(), {"--hash-file", b.hashFile.string()});
    if (b.lastPutLength) argv.insert(argv.end(), {"--last-put-length", std::to_string(*b.lastPutLength)});
  }
  const testbed::CommandResult r = testbed::RunProgram(argv);
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) std::cout << b.name << ": " << line << std::endl;
  return r.exitCode == 0 ? std::string() : "the verifier found a difference (exit " + std::to_string(r.exitCode) + ")";
}

}  // namespace

std::string VerifyVolume(const VolumeBackup& b) {
  // The cluster comparison below uses neither the manifest, the change lists nor the hash file;
  // only the script gets those.
  if (fs::exists(VERIFY_VOLUME_SCRIPT)) return RunVerifier(b);
  const std::uint64_t clusterBytes = ClusterBytes(b.snapshot);
  const std::optional<std::set<std::uint64_t>> allocated = AllocatedClusters(b.snapshot);
  if (!allocated || clusterBytes == 0) return Fault(b, "cannot read the snapshot " + b.snapshot.string());
  std::set<std::uint64_t> ignored;
  for (const std::string& file : b.ignored) {
    const std::optional<std::set<std::uint64_t>> clusters = FileClusters(b.snapshot, file);
    if (!clusters) return Fault(b, "no ignored file " + file + " in the snapshot");
    ignored.insert(clusters->begin(), clusters->end());
  }

  std::ifstream snapshot(b.snapshot, std::ios::binary), appliance(b.appliance, std::ios::binary);
  if (!appliance) return Fault(b, "no appliance copy " + b.appliance.string());
  const std::uint64_t volumeBytes = fs::file_size(b.snapshot);
  std::string ours(clusterBytes, '\0'), theirs(clusterBytes, '\0');
  auto read = [&](std::ifstream& in, std::uint64_t at, std::string& into) {
    // A read that ran past the end leaves the stream failed, and without the clear every later
    // seek and read would fail too.
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(into.data(), static_cast<std::streamsize>(into.size()));
    std::fill(into.begin() + in.gcount(), into.end(), '\0');  // past the copy's end reads as absent
  };
  std::uint64_t compared = 0, absent = 0;
  for (std::uint64_t c : *allocated) {
    // Skips bitmap bits past the volume's end as well as ignored clusters.
    if (c * clusterBytes >= volumeBytes || ignored.count(c)) continue;
    read(snapshot, c * clusterBytes, ours);
    // The snapshot image starts at the volume, while the copy holds the volume at b.offset.
    read(appliance, b.offset + c * clusterBytes, theirs);
    if (ours != theirs) return Fault(b, "cluster " + std::to_string(c) + " differs");
    ++compared;
  }
  // A block wholly inside ignored clusters is never sent.
  const std::uint64_t perBlock = kBlock / clusterBytes;
  const std::string zeros(clusterBytes, '\0');
  // With 4096-byte clusters a block is 16 clusters, so block 2 is clusters 32 to 47. One cluster
  // outside the ignored set exempts the block, since it may have been sent for that cluster's
  // sake. Clusters larger than a block make perBlock 0 and skip this check.
  for (std::uint64_t block = 0; perBlock > 0 && block * kBlock < volumeBytes; ++block) {
    bool inside = true;
    for (std::uint64_t c = block * perBlock; c < (block + 1) * perBlock && inside; ++c) inside = ignored.count(c) > 0;
    if (!inside) continue;
    for (std::uint64_t c = block * perBlock; c < (block + 1) * perBlock; ++c) {
      read(appliance, b.offset + c * clusterBytes, theirs);
      if (theirs != zeros) return Fault(b, "ignored cluster " + std::to_string(c) + " was sent");
    }
    ++absent;
  }
  std::cout << b.name << ": " << compared << " allocated clusters equal, " << absent
            << " ignored blocks absent (cluster comparison: the tree holds no verifier): identical" << std::endl;
  return {};
}

}  // namespace e2e
