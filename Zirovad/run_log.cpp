/*
 * Appends log records to one text file and renames older files out of the way. The state sits in
 * the single object behind Log(), and its open file is the switch the writers test first.
 * CheckLogSize has to run before OpenLog, which does not look at the size. WriteLog puts prefix
 * and message into one shared buffer and writes them together, while LogBitmapSummary adds its
 * picture as raw text. WriteLogOnCrashPath avoids that buffer and uses the clock prepared at
 * opening.
 */
#include "Zirovad/run_log.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "winsim/clock/clock.h"
#include "winsim/crash/fixed_text.h"
#include "winsim/crash/local_clock.h"
#include "winsim/files/file_system.h"
#include "winsim/paths/path_mapper.h"

namespace zirovad {
namespace {

// One byte more than the longest record, for the zero that vsnprintf adds.
constexpr std::size_t kBufferSize = kLogRecordLimit + 1;
constexpr char kPictureSet[] = " _ |   Xx.";

constexpr std::size_t kCrashRecordBytes = 1024;

struct RunLog {
  winsim::UniqueFd file;
  std::unique_ptr<char[]> buffer;
  int level = kDefaultLogLevel;
  winsim::crash::LocalClock clock;  // for the crash path's prefix
};

RunLog& Log() {
  static RunLog log;
  return log;
}

std::optional<std::string> HostPath(const std::string& name) {
  std::optional<std::filesystem::path> path = winsim::ResolveWindowsPath(name);
  if (!path) return std::nullopt;
  return path->string();
}

void WriteBytes(const char* data, std::size_t size) {
  RunLog& log = Log();
  winsim::WriteAll(winsim::CurrentFileSystem(), log.file.get(), data, size);
}

}  // namespace

// A level of 9 becomes 6 and -1 becomes 0; at 0 the records of level 1 and above are dropped.
void SetLogLevel(int level) { Log().level = std::clamp(level, 0, kDefaultLogLevel); }

int LogLevel() { return Log().level; }

void SplitLogName(const std::string& logName, std::string* base, std::string* extension) {
  const std::size_t slash = logName.find_last_of("\\/");
  // The search starts behind the folder, so the folder name in "a.log\x.txt" does not split the
  // path.
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t split = logName.find(".log", nameStart);
  if (split == std::string::npos) split = logName.find(".txt", nameStart);
  if (split == std::string::npos) split = logName.size();
  *base = logName.substr(0, split);
  *extension = logName.substr(split);
}

void RotateLog(const std::string& logName) {
  std::string base, extension;
  SplitLogName(logName, &base, &extension);
  const std::optional<std::string> log = HostPath(logName);
  const std::optional<std::string> first = HostPath(base + ".1" + extension);
  const std::optional<std::string> second = HostPath(base + ".2" + extension);
  // All three names must resolve before a file is touched.
  if (!log || !first || !second) return;
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  // The oldest copy goes first; renaming the log before the others would replace the .1 copy
  // before it could move to .2.
  files.Unlink(*second);
  files.Rename(*first, *second);
  files.Rename(*log, *first);
}

void CheckLogSize(const std::string& logName) {
  const std::optional<std::string> log = HostPath(logName);
  winsim::FileStatus status;
  if (!log || winsim::CurrentFileSystem().Stat(*log, &status) != 0) return;
  if (status.size > kLogRotateAbove) RotateLog(logName);
}

void OpenLog(const std::string& logName) {
  RunLog& log = Log();
  if (log.file.valid()) return;
  const std::optional<std::string> path = HostPath(logName);
  if (!path) return;
  winsim::OpenOptions options;
  options.access = winsim::FileAccess::write;
  options.create = true;
  options.append = true;
  if (winsim::CurrentFileSystem().Open(*path, options, &log.file) != 0) return;
  // Made only once the file is open, so writers that find a valid file can rely on the buffer.
  log.buffer.reset(new char[kBufferSize]);
  log.clock.Prepare();
}

bool IsLogOpen() { return Log().file.valid(); }

void WriteLog(int level, const char* format, ...) {
  RunLog& log = Log();
  if (!log.file.valid() || level > log.level) return;
  const std::time_t now = std::chrono::system_clock::to_time_t(winsim::CalendarNow());
  std::tm local{};
  localtime_r(&now, &local);
  char* buffer = log.buffer.get();
  const int prefix = std::snprintf(buffer, kBufferSize, "%02d/%02d/%04d %02d:%02d:%02d: ", local.tm_mon + 1,
                                   local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  if (prefix < 0 || static_cast<std::size_t>(prefix) >= kBufferSize) return;
  std::va_list args;
  va_start(args, format);
  const int message = std::vsnprintf(buffer + prefix, kBufferSize - static_cast<std::size_t>(prefix), format, args);
  va_end(args);
  if (message < 0) return;
  const std::size_t total = static_cast<std::size_t>(prefix) + static_cast<std::size_t>(message);
  // vsnprintf returns the length the full message needs, even when it was cut, so a record that is
  // too long is noticed here. The usual prefix takes 21 characters, which leaves 32746 for the
  // message.
  if (total > kLogRecordLimit) return;
  WriteBytes(buffer, total);
}

void LogBitmapSummary(const char* title, const CChunkBitmap& bitmap, std::uint32_t bytesPerCluster) {
  WriteLog(kLogProgress, "%s", title);
  RunLog& log = Log();
  if (!log.file.valid() || log.level <= kLogFacts) return;
  std::string text = bitmap.RenderSummary(kPictureSet);
  // Ten set bits with 4096-byte clusters give "Size: 40960"; the count is widened to 64 bits
  // before the multiplication.
  if (bytesPerCluster != 0)
    text += "Size: " + std::to_string(static_cast<std::uint64_t>(bitmap.Count()) * bytesPerCluster) + "\r\n";
  WriteBytes(text.data(), text.size());
}

void CloseLog() {
  RunLog& log = Log();
  log.file.reset();
  log.buffer.reset();
}

void WriteLogOnCrashPath(int level, std::string_view message) {
  RunLog& log = Log();
  if (!log.file.valid() || level > log.level) return;
  const winsim::crash::CivilTime now = log.clock.Now();
  // The record is built on the stack, because the crash may have interrupted WriteLog while it was
  // filling the shared buffer.
  winsim::crash::FixedTextBuffer<kCrashRecordBytes> record;
  record.AddDecimal(now.month, 2).Add('/').AddDecimal(now.day, 2).Add('/').AddDecimal(now.year, 4).Add(' ');
  record.AddDecimal(now.hour, 2).Add(':').AddDecimal(now.minute, 2).Add(':').AddDecimal(now.second, 2).Add(": ");
  record.Add(message);
  winsim::WriteAll(winsim::RealFileSystem(), log.file.get(), record.c_str(), record.size());
}

}  // namespace zirovad
