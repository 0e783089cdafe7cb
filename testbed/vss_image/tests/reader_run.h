// What the reader's tests share: one reader loaded on the current machine root with its run log in a
// file of its own, the log's text and what the dumps printed, and the queries' outcomes as values.
// One object per test, on its thread (the run log and standard output are process-wide).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Zirovad/plovvshadow.h"
#include "Zirovad/run_log.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/files/whole_file.h"

namespace vss_test {

using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

inline Runs RunsOf(const CChunkBitmap& bitmap) {
  Runs runs;
  bitmap.ForEachSetRun([&](std::int64_t start, std::int64_t end) { runs.emplace_back(start, end); });
  return runs;
}

// "a-b,c-d" (b, d included), as vss_check.py prints runs.
inline std::string RunsText(const Runs& runs) {
  std::string text;
  for (const auto& [start, end] : runs) {
    if (!text.empty()) text += ',';
    text.append(std::to_string(start)).append(1, '-').append(std::to_string(end - 1));
  }
  return text;
}

class ReaderRun {
 public:
  // Loads a reader with its log at `log` (level 6) and standard output captured.
  explicit ReaderRun(const std::filesystem::path& log) : log_(log) {
    std::filesystem::remove(log_);
    zirovad::SetLogLevel(zirovad::kDefaultLogLevel);
    zirovad::OpenLog(log_.string());
    ::testing::internal::CaptureStdout();
    loaded_ = reader_.Load();
  }
  ~ReaderRun() {
    if (!stdoutTaken_) ::testing::internal::GetCapturedStdout();
    zirovad::CloseLog();
  }
  ReaderRun(const ReaderRun&) = delete;
  ReaderRun& operator=(const ReaderRun&) = delete;

  zirovad::CPlovvshadow& reader() { return reader_; }
  bool loaded() const { return loaded_; }
  zirovad::CVSSVolume* Find(const std::wstring& name) {
    zirovad::CVSSVolume* volume = nullptr;
    return reader_.FindVolumeByName(name, &volume) ? volume : nullptr;
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> Sequences(zirovad::CVSSVolume* v, const zirovad::vss::Guid& last,
                                                                  const zirovad::vss::Guid& current) {
    std::int64_t start = -1, end = -1;
    if (!reader_.GetSequenceNumbers(v, last, current, &start, &end)) return std::nullopt;
    return std::make_pair(start, end);
  }
  // The bitmap's runs, or none when the query fails (the out bitmap then checked to be empty).
  std::optional<Runs> Changed(zirovad::CVSSVolume* v, std::int64_t start, std::int64_t end, std::uint32_t bpc) {
    return Outcome(reader_.GetChangedBitmap(v, start, end, bpc, &bitmap_));
  }
  std::optional<Runs> Unprotected(zirovad::CVSSVolume* v, std::int64_t start, std::int64_t end, std::uint32_t bpc) {
    return Outcome(reader_.GetUnprotectedBitmap(v, start, end, bpc, &bitmap_));
  }
  const CChunkBitmap* bitmap() const { return bitmap_.get(); }

  std::string Log() const { return testbed::ReadAll(log_); }
  // What the dumps printed so far; once per run.
  std::string Stdout() {
    stdoutTaken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  std::optional<Runs> Outcome(bool ok) {
    if (!ok) {
      EXPECT_EQ(bitmap_, nullptr) << "a failed query handed out a bitmap";
      return std::nullopt;
    }
    EXPECT_NE(bitmap_, nullptr);
    return bitmap_ ? std::optional<Runs>(RunsOf(*bitmap_)) : std::nullopt;
  }

  std::filesystem::path log_;
  zirovad::CPlovvshadow reader_;
  bool loaded_ = false;
  bool stdoutTaken_ = false;
  std::unique_ptr<CChunkBitmap> bitmap_;
};

}  // namespace vss_test
