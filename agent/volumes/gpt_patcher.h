// GptPatcher: the GPT patcher's operations over GPT header and entry-array bytes. For now its CRC
// update, which the partition tables use for their patched GPT blocks. Functions on the caller's
// bytes only; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

class GptPatcher {
 public:
  // The UEFI CRC-32 (the zlib/IEEE polynomial, reflected, initial and final XOR 0xFFFFFFFF).
  static std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);

  // Recomputes the header's PartitionEntryArrayCRC32 over NumberOfPartitionEntries x
  // SizeOfPartitionEntry bytes of `array` and then its HeaderCRC32 over HeaderSize bytes, logging
  // both changes. Changes nothing and answers false when the header is shorter than 92 bytes or
  // HeaderSize, or the array holds fewer bytes than the header announces.
  static bool UpdateCrcs(std::vector<std::uint8_t>& header, const std::vector<std::uint8_t>& array);
};
