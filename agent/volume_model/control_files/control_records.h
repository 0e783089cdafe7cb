// The records of the digest and LSN control files: CHash, the 32-byte BLAKE3 digest of one 64 KiB
// block (32 zero bytes: no digest known), and CLSN, the log sequence number of one NTFS file record
// (signed 64-bit little-endian; 0: none known). Values; safe to copy between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct CHash {
  static constexpr std::size_t kWidth = 32;
  static constexpr const char* kFileClass = "CBinaryFile<class CHash,unsigned char *>";

  std::array<unsigned char, kWidth> bytes{};

  // From the 32 digest bytes at `digest`.
  static CHash From(const unsigned char* digest) {
    CHash hash;
    std::memcpy(hash.bytes.data(), digest, kWidth);
    return hash;
  }
  void ToBytes(unsigned char* out) const { std::memcpy(out, bytes.data(), kWidth); }
  static CHash FromBytes(const unsigned char* in) { return From(in); }
  bool operator==(const CHash&) const = default;
};

struct CLSN {
  static constexpr std::size_t kWidth = 8;
  static constexpr const char* kFileClass = "CBinaryFile<class CLSN,__int64>";

  std::int64_t value = 0;

  static CLSN From(std::int64_t lsn) { return CLSN{lsn}; }
  void ToBytes(unsigned char* out) const {
    const auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < kWidth; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  static CLSN FromBytes(const unsigned char* in) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kWidth; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return CLSN{static_cast<std::int64_t>(v)};
  }
  bool operator==(const CLSN&) const = default;
};
