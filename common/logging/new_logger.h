// CNewLogger: one log channel. Writes prefixed lines to "<channel>.log" in the executable's folder and
// sends log and notification events to the agent's ETW provider. Owned by CLogManager (the current
// channel) or by a component that keeps a channel of its own. Writes, events and rotation are
// serialised by the channel's own lock and may come from any thread; MarkPosition/TruncateToMark are
// for the one thread that runs the cycles, between cycles.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/format/win_format.h"
#include "winsim/crash/fixed_text.h"
#include "winsim/crash/local_clock.h"
#include "winsim/files/unique_fd.h"

// Destination flags of every log call.
constexpr unsigned kLogToFile = 1;
constexpr unsigned kLogToEtw = 2;

// Levels as they appear in the line prefix.
enum LogLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogCritical = 4 };

// Channel numbers.
constexpr int kChannelAgent = 1;
constexpr int kChannelUpdater = 2;
constexpr int kChannelManagement = 3;
constexpr int kChannelAnalysis = 4;
constexpr int kChannelLocalCacheVerification = 5;
constexpr int kChannelNone = 10;  // does nothing at all

class CNewLogger {
 public:
  explicit CNewLogger(int channel);
  virtual ~CNewLogger();
  CNewLogger(const CNewLogger&) = delete;
  CNewLogger& operator=(const CNewLogger&) = delete;

  int channel() const { return channel_; }
  std::wstring GetChannelName() const;
  // Full path of the channel's file (set by OpenFile).
  std::wstring fileName() const;
  // The same as the bytes the file was opened by.
  std::string filePath() const;
  bool fileEnabled() const { return fileEnabled_.load(); }
  bool etwRegistered() const { return etwRegistered_; }

  // Turns file output on and opens (or creates) the channel's file, appending at its end.
  void OpenFile();

  // One line at `level`; `channel` routes its ETW event.
  template <class... Args>
  void Write(unsigned flags, int channel, int level, voduzo::WFormatString<Args...> format, const Args&... args) {
    if (!Active()) return;
    WriteText(flags, channel, level, voduzo::WinFormat(format, args...));
  }
  // Raw text: a file line at INFO; for ETW collected into the pending text (event 0 when flushed).
  template <class... Args>
  void WriteRaw(unsigned flags, voduzo::WFormatString<Args...> format, const Args&... args) {
    if (!Active()) return;
    WriteRawText(flags, voduzo::WinFormat(format, args...));
  }
  // Notification event `eventId` with its title (null is sent as "NULL").
  template <class... Args>
  void WriteEvent(int channel, unsigned eventId, const wchar_t* title, voduzo::WFormatString<Args...> format,
                  const Args&... args) {
    if (channel_ == kChannelNone || !etwRegistered_) return;
    WriteEventText(channel, eventId, title, voduzo::WinFormat(format, args...));
  }

  void WriteText(unsigned flags, int channel, int level, const std::wstring& text);
  void WriteRawText(unsigned flags, const std::wstring& text);
  void WriteEventText(int channel, unsigned eventId, const wchar_t* title, const std::wstring& text);

  void ClearPendingText();
  void FlushPendingText();
  // True when the file is larger than 10485760 bytes.
  bool IsFileTooLarge();
  // Rotates the file into numbered copies when it is too large and goes on in a new empty file.
  void RotateIfNeeded();

  // Remembers the current end of the file; TruncateToMark cuts the file back to it.
  void MarkPosition();
  void TruncateToMark();

 private:
  bool Active() const { return channel_ != kChannelNone && (etwRegistered_ || fileEnabled_.load()); }
  void OpenFileLocked();
  void FlushPendingTextLocked();

  const int channel_;
  std::atomic<bool> fileEnabled_{false};
  bool etwRegistered_ = false;
  mutable std::recursive_mutex lock_;
  std::wstring pendingText_;
  std::uint32_t markLow_ = 0;
  std::uint32_t markHigh_ = 0xFFFFFFFFu;
  std::wstring fileName_;
  winsim::UniqueFd file_;
};

// Writes one log line: "yyyy-mm-dd hh:mm:ss.mmm [T:tttttttt] LEVEL: " and the text, in one write at the
// file's current position. Wide characters below 256 are written as that byte, others as '?'.
void WriteLogLine(int file, int level, std::uint32_t threadId, const std::wstring& text);

// Appends that line prefix for `time`, allocating nothing (the crash path writes its lines with it).
constexpr std::size_t kLogLinePrefixCapacity = 64;
void AppendLogLinePrefix(winsim::crash::FixedText& line, const winsim::crash::CivilTime& time, std::uint32_t threadId,
                         int level);

// Renames <folder><name>.<ext> to <folder><name>.0.<ext> after shifting the numbered copies up by one
// and deleting copy count-1. Single failures are ignored.
void RotateNumberedFiles(const std::wstring& folder, const std::wstring& name, const std::wstring& extension,
                         int count);

// The 8-bit form of log text: each wide character below 256 as that byte, others as '?'.
std::string LogBytes(const std::wstring& text);

// The calling thread's id, as the line prefix shows it.
std::uint32_t CurrentThreadId();
