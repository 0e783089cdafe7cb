// The master file table of an NTFS volume image as the file system serves it: records by number with
// their update sequence applied, and the record bitmap from record 0's $BITMAP attribute. The $MFT's
// runs come from libfsntfs; the $BITMAP runs from a small decoder of this unit, so that the answers
// share no parsing with the agent's reader. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "winsim/errors/win_error.h"
#include "winsim/storage/file_system_info.h"
#include "winsim/storage/ntfs_stream.h"

namespace winsim::storage {

struct MftImage {
  BootSectorFacts facts;
  NtfsStream mft;           // "$MFT::$DATA"
  NtfsStream bitmap;        // "$MFT::$BITMAP"
  std::string bitmapBytes;  // the bitmap's data (its data size)
  std::uint64_t recordCount = 0;  // records the $MFT's data holds
};

// Writes each update-sequence entry over the last two bytes of its 512-byte stride. False when the
// array does not fit the record, or when a stride does not end with the update sequence number (a
// record torn by a crash, which NTFS refuses to read); the record is then left as it was.
bool ApplyRecordFixups(std::string* record);

// Record 0's $BITMAP attribute as a stream (size and runs); kErrorInvalidData when it cannot be read.
WinError ReadMftBitmapStream(const std::filesystem::path& image, NtfsStream* out);

WinError LoadMftImage(const std::filesystem::path& image, MftImage* out);

// The bytes of record `number` (record size), fixed up; false when they cannot be read or a FILE
// record's fix-ups fail.
bool ReadImageRecord(const std::filesystem::path& image, const MftImage& mft, std::uint64_t number, std::string* record);

}  // namespace winsim::storage
