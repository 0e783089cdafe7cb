// The local cache verification's files in the agent folder: the state file of a run (picojson), the
// statistics file (one rezeze::LocalCacheVerificationStats in the Thrift JSON protocol), the three
// per-volume block bitmaps, and the verification log (channel 5, a CNewLogger of its own). Every save
// writes "<name>.temp", flushes it to the disk and renames it over the file, so an interruption
// leaves the old or the new file. Functions only; the files are the verifier's (one writer at a
// time); the log may be written from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/volume_model/volume_records.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/new_logger.h"
#include "rezeze_types.h"

namespace LocalCache {

inline constexpr wchar_t kVerificationStateFileName[] = L"local_cache_verification_state.json";
inline constexpr wchar_t kVerificationStatsFileName[] = L"local_cache_verification_stats.json";

struct VolumeVerificationState {
  std::string id;       // the volume's uuid, as in its control-file names
  std::wstring object;  // the volume object name
  std::uint64_t blocks_total = 0;     // blocks of the used-blocks bitmap
  std::uint64_t blocks_verified = 0;  // the next block to examine
  std::uint64_t number_of_used_blocks = 0;
  std::uint64_t number_of_used_blocks_in_local_cache = 0;
};

struct LocalCacheVerificationState {
  std::string system_uuid;
  std::uint64_t verification_start_time_s = 0;
  bool is_finished = false;
  std::vector<VolumeVerificationState> volumes_state;
};

using OptionalVerificationState = std::optional<LocalCacheVerificationState>;
using OptionalVerificationStats = std::optional<rezeze::LocalCacheVerificationStats>;

inline void ResetOptionalVerificationState(OptionalVerificationState& state) { state.reset(); }

// The verification log: channel 5, "local_cache_verification.log" in the agent folder, made and
// opened on first use and kept for the life of the process.
CNewLogger& VerificationLog();

template <class... Args>
void VerifyLog(int level, voduzo::WFormatString<Args...> format, const Args&... args) {
  VerificationLog().Write(kLogToFile, kChannelLocalCacheVerification, level, format, args...);
}
template <class... Args>
void VerifyLogRaw(voduzo::WFormatString<Args...> format, const Args&... args) {
  VerificationLog().WriteRaw(kLogToFile, format, args...);
}

// Full paths of the two files.
std::wstring VerificationStatePath();
std::wstring VerificationStatsPath();

// The state as the file holds it (picojson's indented form).
std::string SerializeVerificationState(const LocalCacheVerificationState& state);
bool SaveVerificationState(const LocalCacheVerificationState& state);
// The state of the file; none after the line that says why (a missing "is_finished" reads false).
OptionalVerificationState LoadVerificationState();
// The state file loads and says finished.
bool IsLastVerificationFinished();
// Removes the state file (an absent one is no error); false after its line.
bool RemoveVerificationStateFile();

// The statistics of the file; none after the line that says why. Its texts end at their first NUL.
OptionalVerificationStats LoadVerificationStats();
bool SaveVerificationStats(const rezeze::LocalCacheVerificationStats& stats);

// "<agent folder><system>_<volume key>_<kind>.bin" of the three kinds.
std::wstring GetUsedBlocksBitmapPath(const std::string& systemId, const std::string& volumeId);
std::wstring GetTempMissingBlocksBitmapPath(const std::string& systemId, const std::string& volumeId);
std::wstring GetMissingBlocksBitmapPath(const std::string& systemId, const std::string& volumeId);
// The three, in that order.
std::vector<std::wstring> GetVerificationBitmapPaths(const std::string& systemId, const std::string& volumeId);

// Saves `bitmap` as a ChunkBitmap file through "<path>.temp" (winsim::ReplaceFileWhole, as the state
// and statistics files are); false when a step failed (the old file stays).
bool SaveBitmapFile(const CChunkBitmap& bitmap, const std::wstring& path);

// For each volume: the raw line, then its missing-blocks file is deleted (the result is not looked at).
void DeleteMissingBlocksBitmaps(const std::string& systemId, const std::vector<VolumeEx>& volumes);

}  // namespace LocalCache
