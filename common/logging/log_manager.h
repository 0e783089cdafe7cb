// CLogManager: the process-wide logging front. All code logs through it; it forwards to the current
// channel (a CNewLogger) or, in foreground mode, prints to standard output. Made on first use and never
// destroyed. Log calls are safe from any thread; SelectChannel is for start-up.
//
//   CLogManager::GetInstance().LogInfo(kLogToFile, L"Opened %s (0x%08lx)\r\n", path, code);
//
// Formats follow the Windows runtime (see common/format/win_format.h): "%s" wide, "%S" narrow text.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/format/invalid_parameter.h"
#include "common/format/win_format.h"
#include "common/logging/new_logger.h"

class CChunkBitmap;

class CLogManager {
 public:
  static CLogManager& GetInstance();

  template <class... Args>
  void LogVerbose(unsigned flags, voduzo::WFormatString<Args...> format, const Args&... args) {
    if (!verbose_.load()) return;
    Log(flags, kLogVerbose, format, args...);
  }
  template <class... Args>
  void LogInfo(unsigned flags, voduzo::WFormatString<Args...> format, const Args&... args) {
    Log(flags, kLogInfo, format, args...);
  }
  template <class... Args>
  void LogWarning(unsigned flags, voduzo::WFormatString<Args...> format, const Args&... args) {
    Log(flags, kLogWarning, format, args...);
  }
  template <class... Args>
  void LogError(unsigned flags, voduzo::WFormatString<Args...> format, const Args&... args) {
    Log(flags, kLogError, format, args...);
  }
  template <class... Args>
  void LogRaw(unsigned flags, voduzo::WFormatString<Args...> format, const Args&... args) {
    if (console_.load()) {
      PrintToConsole(voduzo::WinFormat(format, args...));
      return;
    }
    GetLogger().WriteRaw(flags, format, args...);
  }
  // Notification event `eventId` with its title; in foreground mode only the text is printed.
  template <class... Args>
  void LogEvent(unsigned eventId, const wchar_t* title, voduzo::WFormatString<Args...> format, const Args&... args) {
    if (console_.load()) {
      PrintToConsole(voduzo::WinFormat(format, args...));
      return;
    }
    CNewLogger& logger = GetLogger();
    logger.WriteEvent(logger.channel(), eventId, title, format, args...);
  }

  // Logs the picture of a bitmap (at least 1872 bits) or "Not enough bytes to draw".
  void LogChunkBitmap(const std::wstring& title, const std::wstring& label, const CChunkBitmap& bitmap);

  // Makes `channel` current (0 = none); a different channel replaces the current logger.
  void SelectChannel(int channel);
  int channel() const { return channel_; }
  // The current logger; throws std::runtime_error when no channel is selected.
  CNewLogger& GetLogger();

  // Turns file output on for the current channel (first call only).
  void EnableFileLog();
  bool fileLog() const { return fileLog_.load(); }
  void MarkLogPosition();
  void TruncateLogToMark();

  void SetVerbose(bool verbose) { verbose_.store(verbose); }
  bool verbose() const { return verbose_.load(); }
  // Foreground mode: every log call prints its text to standard output instead.
  void SetConsole(bool console);
  bool console() const { return console_.load(); }

 private:
  CLogManager();

  template <class... Args>
  void Log(unsigned flags, int level, voduzo::WFormatString<Args...> format, const Args&... args) {
    if (console_.load()) {
      PrintToConsole(voduzo::WinFormat(format, args...));
      return;
    }
    CNewLogger& logger = GetLogger();
    logger.Write(flags, logger.channel(), level, format, args...);
  }
  static void PrintToConsole(const std::wstring& text);
  // Tells the crash handler where its lines go now (it cannot ask during a crash).
  void UpdateCrashLog();

  int channel_ = 0;
  std::unique_ptr<CNewLogger> logger_;
  std::mutex lock_;
  std::atomic<bool> fileLog_{false};
  std::atomic<bool> console_{false};
  std::atomic<bool> verbose_{false};
  voduzo::InvalidParameterHandler previousHandler_ = nullptr;
};

// The runtime's invalid-parameter handler the front installs: logs the report and ends the process
// with exit code 3.
void InvalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                             unsigned int line, std::uintptr_t reserved);
