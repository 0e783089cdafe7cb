/*
 * Turns the bits still set in a transfer bitmap into a log line of amounts and a percentage. The
 * constructor fixes the total and derives one unit from it, which both amounts in a line share.
 * Update first checks the elapsed time, so the bitmap is counted only when a line is due.
 */
#include "agent/transfer/progress_reporter.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"

namespace {
constexpr const wchar_t* kUnits[] = {L"B", L"KB", L"MB", L"GB"};
}  // namespace

ProgressReporter::ProgressReporter(std::wstring volumeText, const VolumeEx& volume, std::uint64_t totalBlocks,
                                   std::uint64_t intervalSeconds)
    : volumeText_(std::move(volumeText)),
      volume_(volume),
      totalBlocks_(totalBlocks),
      intervalSeconds_(intervalSeconds),
      totalBytes_(totalBlocks * kBlockBytes),
      lastLine_(winsim::SteadyClock::now()) {
  // floor(log2(total bytes)) / 10, at most 3; a total of 0 keeps "B" (Update writes no line then).
  if (totalBytes_ != 0) {
    // 1600 blocks are 104857600 bytes: log2 is 26, the index 2, and the total reads "100 MB".
    const std::uint32_t log2 = static_cast<std::uint32_t>(std::bit_width(totalBytes_) - 1);
    // The cap keeps the index inside kUnits; 5 TB reads "5120 GB".
    unitIndex_ = std::min<std::uint32_t>(log2 / 10, 3);
  }
}

std::wstring ProgressReporter::FormatAmount(std::uint64_t bytes) const {
  // The shift drops the fraction, so early amounts can read 0 while the percentage already moves.
  return std::to_wstring(bytes >> (10 * unitIndex_)) + L" " + kUnits[unitIndex_];
}

const std::string& ProgressReporter::DisplayName() {
  if (!haveDisplayName_) {
    const rezeze::Volume& v = volume_.volume;
    if (!v.mountPointNames.empty()) {
      displayName_ = v.mountPointNames.front();
    } else if (!v.label.empty()) {
      displayName_ = v.label;
    } else {
      displayName_ = WideToUtf8(volume_.objectName);
    }
    // A flag, not an emptiness test, so an empty name also counts as computed.
    haveDisplayName_ = true;
  }
  return displayName_;
}

void ProgressReporter::Update(const CChunkBitmap& bitmap) {
  if (totalBlocks_ == 0) return;
  const winsim::SteadyClock::time_point now = winsim::SteadyClock::now();
  if (now - lastLine_ < std::chrono::seconds(intervalSeconds_)) return;
  const std::uint64_t pending = static_cast<std::uint64_t>(bitmap.Count());
  // More pending bits than the starting total give 0 instead of wrapping the unsigned subtraction.
  const std::uint64_t done = pending < totalBlocks_ ? totalBlocks_ - pending : 0;
  const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(totalBlocks_);
  const std::string& name = DisplayName();
  CLogManager::GetInstance().LogVerbose(kLogToFile, L"%s: %S %s / %s total (%0.2f %%) complete.\r\n", volumeText_,
                                        name, FormatAmount(done * kBlockBytes), FormatAmount(totalBytes_), percent);
  lastLine_ = now;
}
