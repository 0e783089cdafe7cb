/*
 * Routes the process's log output to the current channel's logger or to standard output, and ties
 * logging to the crash and invalid-parameter handlers. The first GetInstance call installs both
 * handlers; a channel must then be selected before anything needs the logger. Changes of channel,
 * file output or console mode end in UpdateCrashLog, which hands the crash handler its destination
 * in advance.
 */
#include "common/logging/log_manager.h"

#include <unistd.h>

#include <cstdio>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/crash_handler.h"

CLogManager& CLogManager::GetInstance() {
  static CLogManager* instance = new CLogManager();  // never destroyed: loggers outlive static destructors
  return *instance;
}

CLogManager::CLogManager() {
  previousHandler_ = voduzo::SetInvalidParameterHandler(&InvalidParameterHandler);
  CCrashHandler& crash = CCrashHandler::GetInstance();
  crash.AddAction(&CCrashHandler::WriteNormalDump);
  crash.SetChain(true);
}

void CLogManager::SelectChannel(int channel) {
  // Reselecting the current channel keeps its logger; otherwise the old logger is destroyed before
  // the new one is made.
  if (channel == channel_) return;
  logger_.reset();
  channel_ = channel;
  if (channel != 0) logger_ = std::make_unique<CNewLogger>(channel);
  UpdateCrashLog();
}

CNewLogger& CLogManager::GetLogger() {
  if (!logger_) throw std::runtime_error("Select a logging channel before attempting to operate on the log.");
  return *logger_;
}

void CLogManager::EnableFileLog() {
  // The exchange lets exactly one caller through to open the file, even when several arrive
  // together.
  if (fileLog_.exchange(true)) return;
  GetLogger().OpenFile();
  UpdateCrashLog();
}

void CLogManager::SetConsole(bool console) {
  console_.store(console);
  UpdateCrashLog();
}

// Passes an empty path when there is no logger or its file output is off.
void CLogManager::UpdateCrashLog() {
  CCrashHandler::GetInstance().SetLogTarget(console_.load(),
                                            logger_ && logger_->fileEnabled() ? logger_->filePath() : std::string());
}

void CLogManager::MarkLogPosition() { GetLogger().MarkPosition(); }

void CLogManager::TruncateLogToMark() { GetLogger().TruncateToMark(); }

void CLogManager::PrintToConsole(const std::wstring& text) {
  std::string bytes = LogBytes(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void CLogManager::LogChunkBitmap(const std::wstring& title, const std::wstring& label, const CChunkBitmap& bitmap) {
  constexpr std::uint64_t kMinimumBits = 1872;  // 234 cells of 8 bits
  bool console;
  {
    // Without this lock a second caller could read the temporary false as the real console mode
    // and store it back, leaving foreground mode off.
    std::lock_guard<std::mutex> guard(lock_);
    // LogRaw prints instead of logging while console_ is set, so it is cleared to get the
    // plain-character picture into the log.
    console = console_.exchange(false);
    if (!title.empty()) LogRaw(kLogToFile, L"%s: ", title);
    // 1871 bits give the message, 1872 the picture. Both character sets hold ten glyphs in the
    // same order: corners become spaces here, lines '_' and '|', and the three shades 'X', 'x' and
    // '.'.
    if (bitmap.GetSize() >= static_cast<std::int64_t>(kMinimumBits))
      LogRaw(kLogToFile, L"%s\r\n%S", label, bitmap.RenderSummary(" _ |   Xx."));
    else
      LogRaw(kLogToFile, L"%s: Not enough bytes to draw \r\n", label);
    console_.store(console);
  }
  if (!console) return;
  // Code page 437 box drawing and shades, as the console shows them.
  static const char kConsoleSet[] = {'\xDA', '\xC4', '\xBF', '\xB3', '\xC0', '\xD9', ' ', '\xB2', '\xB1', '\xB0', 0};
  std::string out;
  if (!title.empty()) out += LogBytes(title) + ": ";
  if (bitmap.GetSize() >= static_cast<std::int64_t>(kMinimumBits))
    out += LogBytes(label) + "\r\n" + bitmap.RenderSummary(kConsoleSet);
  else
    out += LogBytes(label) + ": Not enough bytes to draw \r\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void InvalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                             unsigned int line, std::uintptr_t) {
  // GetLogger throws when no channel is selected; nothing may escape, because the process still
  // has to end below.
  try {
    CLogManager::GetInstance().LogError(
        kLogToFile, L"Invalid parameter detected in function %s File: %s Line: %u Expression: %s \r\n", function, file,
        line, expression);
  } catch (...) {
    // No channel selected: nothing to log to.
  }
  // _exit skips stdio's own flush, so pending output would be lost without this.
  std::fflush(stdout);
  _exit(3);
}
