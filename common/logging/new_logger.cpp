/*
 * Turns log calls into prefixed lines appended to a channel's file and into ETW events. No line
 * reaches the file until OpenFile has succeeded; from then on the write methods take the channel
 * lock, pass on the ETW part and give the line to WriteLogLine. Raw text for ETW gathers in a
 * buffer that is sent when the next text would not fit, or on request. RotateIfNeeded measures the
 * open file, closes it, shifts the numbered copies and reopens under the old name.
 */
#include "common/logging/new_logger.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/logging/etw_provider.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "winsim/files/file_system.h"
#include "winsim/text/utf.h"

namespace {

constexpr std::size_t kPendingCapacity = 32699;  // characters of one pending-text event
constexpr std::uint64_t kRotateAbove = 10485760;

const char* LevelName(int level) {
  switch (level) {
    case kLogVerbose: return "VERBOSE";
    case kLogInfo: return "INFO";
    case kLogWarning: return "WARN";
    case kLogError: return "ERROR";
    case kLogCritical: return "CRITICAL";
    default: return "";
  }
}

// A path the UTF-8 codec refuses falls back to its 8-bit form, so callers get a usable name
// instead of an exception.
std::string PathBytes(const std::wstring& path) {
  try {
    return winsim::WideToUtf8(path);
  } catch (const winsim::TextCodecError&) {
    return LogBytes(path);
  }
}

}  // namespace

std::string LogBytes(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // The cast to unsigned keeps a negative wchar_t from passing as below 256. U+00E9 becomes the
  // single byte 0xE9, not its two UTF-8 bytes, and U+20AC becomes '?'.
  for (wchar_t c : text) out.push_back(static_cast<unsigned>(c) < 256 ? static_cast<char>(c) : '?');
  return out;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

// At the widths given here the prefix takes 23 characters for date and time, 14 for the thread
// part and 10 for the level, 47 in all, which fits kLogLinePrefixCapacity.
void AppendLogLinePrefix(winsim::crash::FixedText& line, const winsim::crash::CivilTime& time, std::uint32_t threadId,
                         int level) {
  line.AddDecimal(time.year, 4).Add('-').AddDecimal(time.month, 2).Add('-').AddDecimal(time.day, 2).Add(' ');
  line.AddDecimal(time.hour, 2).Add(':').AddDecimal(time.minute, 2).Add(':').AddDecimal(time.second, 2);
  line.Add('.').AddDecimal(time.millisecond, 3).Add(" [T:").AddHex(threadId, 8).Add("] ");
  line.AddPadded(LevelName(level), 8).Add(": ");
}

void WriteLogLine(int file, int level, std::uint32_t threadId, const std::wstring& text) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  winsim::crash::FixedTextBuffer<kLogLinePrefixCapacity> prefix;
  AppendLogLinePrefix(prefix, winsim::crash::CivilFromTm(local, static_cast<int>(now.tv_nsec / 1000000)), threadId,
                      level);
  std::string line(prefix.view());
  // No line ending is added; the text has to bring its own "\r\n".
  line += LogBytes(text);
  // One write call, so lines of concurrent writers (and processes) never interleave.
  std::size_t ignored = 0;
  (void)winsim::CurrentFileSystem().Write(file, line.data(), line.size(), &ignored);
}

void RotateNumberedFiles(const std::wstring& folder, const std::wstring& name, const std::wstring& extension,
                         int count) {
  if (count < 1) return;
  std::wstring base = folder + name;
  auto numbered = [&](int i) { return PathBytes(base + L"." + std::to_wstring(i) + L"." + extension); };
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  (void)files.Unlink(numbered(count - 1));
  // Runs from the highest number down so that each target name has just been vacated; upwards,
  // copy 0 would replace copy 1 before that had moved. With count 5, copy 4 is deleted, then 3
  // becomes 4, 2 becomes 3, 1 becomes 2 and 0 becomes 1. With count 1 the loop does not run.
  for (int i = count - 2; i >= 0; --i) (void)files.Rename(numbered(i), numbered(i + 1));
  (void)files.Rename(PathBytes(base + L"." + extension), numbered(0));
}

CNewLogger::CNewLogger(int channel) : channel_(channel) {
  if (channel_ != kChannelNone) etwRegistered_ = RegisterEtwProvider();
}

CNewLogger::~CNewLogger() {
  if (etwRegistered_) UnregisterEtwProvider();
  std::lock_guard<std::recursive_mutex> guard(lock_);  // no write in progress
  file_.reset();
}

std::wstring CNewLogger::GetChannelName() const {
  switch (channel_) {
    case kChannelAgent: return L"rezeze";
    case kChannelUpdater: return L"updater";
    case kChannelManagement: return L"management";
    case kChannelAnalysis: return L"analysis";
    case kChannelLocalCacheVerification: return L"local_cache_verification";
    default: return L"";
  }
}

std::wstring CNewLogger::fileName() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return fileName_;
}

std::string CNewLogger::filePath() const { return PathBytes(fileName()); }

void CNewLogger::OpenFile() {
  if (channel_ == kChannelNone) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  OpenFileLocked();
}

// The caller holds lock_. If the open or the seek fails, both the descriptor and the enabled flag
// are cleared, so later file writes are skipped while ETW output goes on.
void CNewLogger::OpenFileLocked() {
  fileEnabled_.store(true);
  file_.reset();
  fileName_ = GetModuleDirectory() + GetChannelName() + L".log";
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  // Appending: lines of other writers of the file (another process, the crash path) are never overwritten.
  const winsim::OpenOptions options{
      .access = winsim::FileAccess::readWrite, .create = true, .append = true, .mode = 0644};
  if (files.Open(PathBytes(fileName_), options, &file_) != 0 ||
      files.Seek(file_.get(), 0, winsim::SeekFrom::end, nullptr) != 0) {
    file_.reset();
    fileEnabled_.store(false);
  }
}

void CNewLogger::WriteText(unsigned flags, int channel, int level, const std::wstring& text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (etwRegistered_ && (flags & kLogToEtw)) WriteEtwLogEvent(channel, level, text);
  if (fileEnabled_.load() && (flags & kLogToFile) && file_.valid())
    WriteLogLine(file_.get(), level, CurrentThreadId(), text);
}

void CNewLogger::WriteRawText(unsigned flags, const std::wstring& text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (etwRegistered_ && (flags & kLogToEtw)) {
    // With 32000 characters pending, a text of 1000 would pass the capacity, so the 32000 are sent
    // first and the buffer restarts with the 1000. A single text longer than the capacity is cut
    // to it for ETW; the file line below still gets it whole.
    if (pendingText_.size() + text.size() > kPendingCapacity) FlushPendingTextLocked();
    pendingText_.append(text, 0, kPendingCapacity - pendingText_.size());
  }
  if (fileEnabled_.load() && (flags & kLogToFile) && file_.valid())
    WriteLogLine(file_.get(), kLogInfo, CurrentThreadId(), text);
}

void CNewLogger::WriteEventText(int channel, unsigned eventId, const wchar_t* title, const std::wstring& text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Tests the channel of this call, not channel_. Registration is not checked here; WriteEvent
  // does that before it formats the text.
  if (channel != kChannelAnalysis) WriteEtwNotificationEvent(eventId, title, text);
}

void CNewLogger::ClearPendingText() {
  if (channel_ == kChannelNone) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  pendingText_.clear();
}

void CNewLogger::FlushPendingText() {
  if (channel_ == kChannelNone) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  FlushPendingTextLocked();
}

void CNewLogger::FlushPendingTextLocked() {
  // Event 0 whatever this logger's channel.
  WriteEtwLogEvent(kChannelAgent, kLogInfo, pendingText_);
  pendingText_.clear();
}

bool CNewLogger::IsFileTooLarge() {
  winsim::FileStatus status;
  int error = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (file_.valid()) {
      error = winsim::CurrentFileSystem().StatOpen(file_.get(), &status);
      // The limit itself still passes: a file of exactly 10485760 bytes is not too large.
      if (error == 0) return status.size > kRotateAbove;
    }
  }
  // ERROR_INVALID_HANDLE without a file, else the code of the failed query.
  std::uint32_t code = error == 0 ? 6u : static_cast<std::uint32_t>(error);
  CLogManager::GetInstance().LogWarning(kLogToFile, L"Failed to check log size for %s (0x%08lx)\r\n", GetChannelName(),
                                        code);
  return false;
}

void CNewLogger::RotateIfNeeded() {
  if (channel_ == kChannelNone || !IsFileTooLarge()) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An open descriptor follows its file through a rename, so without the close and reopen new
  // lines would go on into copy 0. With 5 copies the numbered files run from 0 to 4.
  file_.reset();
  RotateNumberedFiles(GetModuleDirectory(), GetChannelName(), L"log", 5);
  OpenFileLocked();
}

// The mark and the cut take the channel lock as well, so they cannot move the file position under a
// write of another thread.
void CNewLogger::MarkPosition() {
  if (channel_ == kChannelNone) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  markLow_ = 0;
  // A high half of all ones means "no mark". It is set first, so that each early return below
  // leaves TruncateToMark with nothing to do.
  markHigh_ = 0xFFFFFFFFu;
  if (!fileEnabled_.load() || !file_.valid()) return;
  std::uint64_t end = 0;
  if (winsim::CurrentFileSystem().Seek(file_.get(), 0, winsim::SeekFrom::end, &end) != 0) return;
  auto low = static_cast<std::uint32_t>(end);
  if (low == 0xFFFFFFFFu) return;
  markLow_ = low;
  markHigh_ = static_cast<std::uint32_t>(end >> 32);
}

void CNewLogger::TruncateToMark() {
  if (channel_ == kChannelNone) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!fileEnabled_.load() || !file_.valid()) return;
  if (markLow_ == 0 || markHigh_ == 0xFFFFFFFFu) return;
  // Joins the two halves again: an end of 4294967306 was stored as low 10 and high 1, and (1 <<
  // 32) | 10 gives it back. A low half of 0, as from an empty file, has already returned above
  // without a cut.
  const std::uint64_t mark = (static_cast<std::uint64_t>(markHigh_) << 32) | markLow_;
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  if (files.Seek(file_.get(), static_cast<std::int64_t>(mark), winsim::SeekFrom::begin, nullptr) != 0) return;
  (void)files.Truncate(file_.get(), mark);
}
