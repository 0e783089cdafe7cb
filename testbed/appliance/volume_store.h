// The appliance's copy of each volume: one sparse file per volume id under one folder, with per-offset
// put counts and flush counts. Thread-safe; errors come back as texts (empty on success).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed {

class VolumeStore {
 public:
  explicit VolumeStore(std::filesystem::path dir);

  std::string Write(const std::string& volumeId, int64_t offset, std::string_view bytes);
  // Zeroes the ranges (offset, length), keeping the volume's length.
  std::string Punch(const std::string& volumeId, const std::vector<std::pair<int64_t, int64_t>>& ranges);
  std::string Truncate(const std::string& volumeId, int64_t length);
  std::string Flush(const std::string& volumeId);
  // Up to `length` bytes at `offset`, fewer at the end of the volume; none past it.
  std::string Read(const std::string& volumeId, int64_t offset, int64_t length, std::string* bytes) const;

  // Up to `length` bytes at `offset` of the digest stream: at position p / 2048 the 32-byte BLAKE3 of
  // the bytes last put at offset p (while no punch or truncate met them), zero elsewhere. The stream
  // reaches 32 bytes per 64 KiB of the volume and past its last digest.
  std::string DigestStream(const std::string& volumeId, int64_t offset, int64_t length, std::string* bytes) const;

  std::string All(const std::string& volumeId) const;
  // Volume ids are outside input: the file name is the id with every byte outside [A-Za-z0-9_-]
  // escaped as %XX, so no id can leave the folder.
  std::filesystem::path PathOf(const std::string& volumeId) const;
  int PutCount(const std::string& volumeId, int64_t offset) const;
  int FlushCount(const std::string& volumeId) const;

  // Copies every volume file to "<file>.backup<N>.img" beside it (a reflink or a copy without zero
  // runs), N one above the highest already in the folder, so copies outlive a restart. `*number`
  // receives N. Volume files hold no '.', so no copy is taken for a volume file.
  std::string KeepCopies(int* number);
  // The copy KeepCopies made of the volume's file for backup `number`.
  std::filesystem::path CopyOf(const std::string& volumeId, int number) const;

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<int64_t, int>> puts_;
  std::map<std::string, int> flushes_;
  std::map<std::string, std::map<int64_t, int64_t>> blocks_;  // offset -> length of live puts
};

}  // namespace testbed
