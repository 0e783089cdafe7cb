// Seeds of the extent file target: the $MFT's runs of the NTFS volume of the ready machine "bios1"
// as the retrieval pointers give them (its mapping pairs, decoded by the agent's run decoder), with
// reads of its first records, of a run's end and past the file.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/volume_model/ntfs/ntfs_records.h"
#include "fuzz/ntfs_records/ntfs_machine.h"
#include "fuzz/support/fuzz_support.h"

namespace {

std::string Read(std::uint32_t offset, std::uint16_t length, bool windowed) {
  return fuzz::Le(offset) + fuzz::Le(length) + std::string(1, windowed ? 1 : 0);
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  const ReadyNtfsVolume volume = FirstNtfsVolume("bios1");
  const winsim::storage::BootSectorFacts& facts = volume.facts;
  std::string record(facts.bytesPerFileRecord, '\0');
  std::ifstream file(volume.image, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(facts.mftLcn * facts.bytesPerCluster));
  auto* bytes = reinterpret_cast<unsigned char*>(record.data());
  if (!file.read(record.data(), static_cast<std::streamsize>(record.size())) ||
      !ntfs::ApplyUpdateSequence(bytes, record.size()))
    throw std::runtime_error("the $MFT's record cannot be read");
  // $MFT's $DATA: the first non-resident attribute of type 0x80.
  std::size_t at = ntfs::Le<std::uint16_t>(bytes + ntfs::kRecordFirstAttribute);
  while (at + 64 <= record.size() && ntfs::Le<std::uint32_t>(bytes + at) != 0x80) {
    const std::uint32_t length = ntfs::Le<std::uint32_t>(bytes + at + 4);
    if (length == 0) break;
    at += length;
  }
  if (at + 64 > record.size() || ntfs::Le<std::uint32_t>(bytes + at) != 0x80)
    throw std::runtime_error("the $MFT has no data attribute");
  const std::uint32_t attributeLength = ntfs::Le<std::uint32_t>(bytes + at + 4);
  const std::uint16_t pairs = ntfs::Le<std::uint16_t>(bytes + at + 32);
  std::vector<ntfs::DecodedRun> runs;
  if (!ntfs::DecodeDataRuns(bytes + at + pairs, attributeLength - pairs, 0, &runs) || runs.empty())
    throw std::runtime_error("the $MFT's runs cannot be decoded");
  const std::uint64_t fileSize = ntfs::Le<std::uint64_t>(bytes + at + 48);
  const std::uint32_t choice = facts.bytesPerCluster == 512 ? 0 : facts.bytesPerCluster == 4096 ? 1 : 2;
  std::string input = std::string(1, static_cast<char>(choice)) + std::string(1, 1) + Le(fileSize) +
                      std::string(1, static_cast<char>(runs.size()));
  for (const ntfs::DecodedRun& run : runs)
    input += Le(static_cast<std::uint32_t>(run.clusters)) +
             Le(run.lcn < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(run.lcn));
  const auto firstRun = static_cast<std::uint32_t>(runs.front().clusters * facts.bytesPerCluster);
  sink.Add("mft-records", input + Read(0, 1024, false) + Read(1024, 1024, true) + Read(4096, 1024, true));
  sink.Add("mft-run-end", input + Read(firstRun - 512, 1024, false) + Read(firstRun - 512, 1024, true));
  sink.Add("mft-past-end", input + Read(static_cast<std::uint32_t>(fileSize) - 100, 4096, false) +
                               Read(static_cast<std::uint32_t>(fileSize) - 100, 4096, true));
}
