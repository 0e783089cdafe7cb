// Zirovad's run log: one text file per run, opened once and written record by record, each record
// behind a local-time prefix and flushed at once; a level filter (0..6) chosen before the first
// record; a size check that keeps two older copies; and the pictures of bitmaps. Process-wide state,
// used from Zirovad's one thread. Before the log is opened, and when it could not be opened, records
// are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CChunkBitmap;

namespace zirovad {

// Message levels of the program's records.
inline constexpr int kLogErrors = 1;
inline constexpr int kLogFacts = 3;
inline constexpr int kLogProgress = 4;
inline constexpr int kLogDiagnostics = 5;
inline constexpr int kDefaultLogLevel = 6;

// A log larger than this is rotated before it is opened.
inline constexpr std::uint64_t kLogRotateAbove = 0x7FFFF;
// Prefix and message of one record together, at most.
inline constexpr std::size_t kLogRecordLimit = 32767;

// The configured level: a record is written when its level is not above it. Clamped to 0..6.
void SetLogLevel(int level);
int LogLevel();

// Divides the file name of `logName` (its folder is passed over) at the first ".log", else the first
// ".txt", else at its end: "x_log.txt" gives "x_log" and ".txt", "x.dat" gives "x.dat" and "".
void SplitLogName(const std::string& logName, std::string* base, std::string* extension);
// Deletes <base>.2<ext>, renames <base>.1<ext> to it and the log to <base>.1<ext>; failures ignored.
void RotateLog(const std::string& logName);
// Rotates the log when it exists and is larger than kLogRotateAbove bytes.
void CheckLogSize(const std::string& logName);

// Opens the log for appending (made when missing); does nothing while a log is open. A log that
// cannot be opened stays closed, and records are dropped.
void OpenLog(const std::string& logName);
bool IsLogOpen();
// Formats one record ("MM/DD/YYYY hh:mm:ss: " and the message; no line end added) and writes it at
// once. A record longer than kLogRecordLimit, or one that cannot be formatted, is dropped.
void WriteLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The title at kLogProgress; above kLogFacts also the bitmap's picture and, when bytesPerCluster is
// not 0, "Size: <set bits x bytesPerCluster>\r\n", without a prefix.
void LogBitmapSummary(const char* title, const CChunkBitmap& bitmap, std::uint32_t bytesPerCluster);
// Closes the log; later records are dropped.
void CloseLog();

// WriteLog for the crash path, with the message already made: no allocation, no stdio, no lock (the
// local time from the zone's offsets read when the log was opened). Async-signal-safe; a record
// longer than 1024 bytes is cut.
void WriteLogOnCrashPath(int level, std::string_view message);

}  // namespace zirovad
