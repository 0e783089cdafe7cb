// ProgressReporter: the VERBOSE progress line of a volume's block transfer. The read loop calls
// Update before each read; a line is written at most once per report interval, from the transfer
// bitmap whose bits are cleared as blocks are read. Owned by the read loop's thread; not safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "agent/volume_model/volume_records.h"
#include "winsim/clock/clock.h"

class CChunkBitmap;

class ProgressReporter {
 public:
  static constexpr std::uint64_t kBlockBytes = 65536;

  // `totalBlocks`: the bitmap's set bits as the pass starts; `intervalSeconds`: the least time
  // between two lines (the transmitter gives 300).
  ProgressReporter(std::wstring volumeText, const VolumeEx& volume, std::uint64_t totalBlocks,
                   std::uint64_t intervalSeconds);

  // Writes the line when the interval has passed since the last one (or since construction). With
  // a total of 0 blocks there is nothing to report and no line is written.
  void Update(const CChunkBitmap& bitmap);

  // The unit the amounts are shown in: 0 "B", 1 "KB", 2 "MB", 3 "GB".
  std::uint32_t unitIndex() const { return unitIndex_; }
  // "<bytes shifted to the unit> <unit>".
  std::wstring FormatAmount(std::uint64_t bytes) const;
  // The first mount point, else the label, else the object name (UTF-8); computed once.
  const std::string& DisplayName();

 private:
  std::wstring volumeText_;
  VolumeEx volume_;
  std::uint64_t totalBlocks_;
  std::uint64_t intervalSeconds_;
  std::uint64_t totalBytes_;
  std::uint32_t unitIndex_ = 0;
  winsim::SteadyClock::time_point lastLine_;
  std::string displayName_;
  bool haveDisplayName_ = false;
};
