/*
 * Presents a short run of stored sectors as a disk of any stated size by taking sector numbers
 * modulo the stored count. Fold goes the other way for seeds and writes the layout FromInput
 * parses, so the two must change together.
 */
#include "fuzz/partition_table/partition_disk.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace fuzz {

std::optional<FoldedDisk> FoldedDisk::FromInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return std::nullopt;
  FoldedDisk disk;
  disk.gpt_ = data[0] & 1;
  disk.sectorSize_ = data[0] & 2 ? 4096 : 512;
  std::memcpy(&disk.sectors_, data + 1, sizeof disk.sectors_);
  // Bytes past the last whole sector are dropped: 1300 bytes at 512 give 2 sectors.
  const std::size_t whole = (size - kHeaderBytes) / disk.sectorSize_;
  if (whole == 0) return std::nullopt;
  // A disk is never smaller than its bytes, nor so large that its byte size wraps.
  disk.sectors_ = std::clamp<std::uint64_t>(disk.sectors_, whole, ~std::uint64_t{0} / disk.sectorSize_);
  disk.folded_.assign(data + kHeaderBytes, data + kHeaderBytes + whole * disk.sectorSize_);
  return disk;
}

std::vector<std::uint8_t> FoldedDisk::ReadSectors(std::uint64_t first, std::uint32_t count) const {
  if (count == 0 || first >= sectors_ || count > sectors_ - first) return {};
  const std::uint64_t n = folded_.size() / sectorSize_;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(count) * sectorSize_);
  for (std::uint64_t s = first; s < first + count; ++s) {
    // With n = 5, sector 12 reads stored sector 2.
    const auto at = folded_.begin() + static_cast<std::ptrdiff_t>((s % n) * sectorSize_);
    out.insert(out.end(), at, at + sectorSize_);
  }
  return out;
}

std::optional<std::string> FoldedDisk::Fold(bool gpt, std::uint32_t sectorSize, std::uint64_t sectors,
                                            const std::vector<std::uint64_t>& wanted,
                                            const std::vector<std::string>& wantedBytes, std::uint64_t minimum) {
  for (std::uint64_t n = std::max<std::uint64_t>(minimum, 1); n <= 4096; ++n) {
    std::set<std::uint64_t> slots;
    bool clash = false;
    // Wanted sectors 0, 1 and 6 clash at n = 3, where 6 falls on slot 0, and fit at n = 4 in slots
    // 0, 1 and 2. A sector listed twice clashes at every n.
    for (std::uint64_t s : wanted) clash = clash || !slots.insert(s % n).second;
    if (clash) continue;
    std::string out(1, static_cast<char>((gpt ? 1 : 0) | (sectorSize == 4096 ? 2 : 0)));
    out.append(reinterpret_cast<const char*>(&sectors), sizeof sectors);
    std::string folded(n * sectorSize, '\0');
    // Slots no wanted sector falls on stay zero. Each entry of wantedBytes needs at least
    // sectorSize bytes, or the replacement would shorten the string and shift the sectors after
    // it.
    for (std::size_t i = 0; i < wanted.size(); ++i)
      folded.replace((wanted[i] % n) * sectorSize, sectorSize, wantedBytes[i].substr(0, sectorSize));
    return out + folded;
  }
  return std::nullopt;
}

}  // namespace fuzz
