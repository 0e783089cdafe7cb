/*
 * Computes GPT checksums and writes them into a header held in memory. UpdateCrcs checks all sizes
 * before it changes a byte, then stores the array's CRC ahead of the header's, because the header
 * CRC also covers the array CRC field.
 */
#include "agent/volumes/gpt_patcher.h"

#include <boost/crc.hpp>

#include "common/logging/log_manager.h"
#include "winsim/storage/byte_layout.h"

using winsim::storage::GetLe;

namespace {

constexpr std::size_t kMinHeaderSize = 92;

// Writes the lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint32_t GptPatcher::Crc32(const std::uint8_t* data, std::size_t size) {
  boost::crc_32_type crc;
  crc.process_bytes(data, size);
  return crc.checksum();
}

bool GptPatcher::UpdateCrcs(std::vector<std::uint8_t>& header, const std::vector<std::uint8_t>& array) {
  if (header.size() < kMinHeaderSize) return false;
  const std::uint32_t headerSize = GetLe<std::uint32_t>(header.data(), 12);
  // Widened before multiplying, so large header values cannot wrap to a small size and pass the
  // check.
  const std::uint64_t arrayBytes = static_cast<std::uint64_t>(GetLe<std::uint32_t>(header.data(), 80)) *
                                   GetLe<std::uint32_t>(header.data(), 84);
  if (headerSize < kMinHeaderSize || headerSize > header.size() || arrayBytes > array.size()) return false;
  CLogManager& log = CLogManager::GetInstance();
  const std::uint32_t oldArrayCrc = GetLe<std::uint32_t>(header.data(), 88);
  const std::uint32_t arrayCrc = Crc32(array.data(), static_cast<std::size_t>(arrayBytes));
  log.LogRaw(kLogToFile, L"[GptPatcher] Update partitions CRC32 0x%X --> 0x%X\r\n", oldArrayCrc, arrayCrc);
  PutLe32(header, 88, arrayCrc);
  const std::uint32_t oldHeaderCrc = GetLe<std::uint32_t>(header.data(), 16);
  // The header CRC is defined with its own field as zero; leaving the old value in would give a
  // wrong sum.
  PutLe32(header, 16, 0);
  const std::uint32_t headerCrc = Crc32(header.data(), headerSize);
  PutLe32(header, 16, headerCrc);
  log.LogRaw(kLogToFile, L"[GptPatcher] Update header CRC32 0x%X --> 0x%X\r\n", oldHeaderCrc, headerCrc);
  return true;
}
