// CWinMMFIO: a control file read and written through a memory-mapped view that slides over it in
// steps of the allocation granularity (64 KiB). A write that reaches the end of the file first grows
// it by one granularity past the write; the extra is cut off again at the next read, seek or close.
// The view never reaches past the end of the file. Failures return false or 0 and leave their text in
// errorText() (and the Win32 code in lastError()). One object is used by one thread at a time; two
// objects may map the same file, and each sees the other's writes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winsim/errors/win_error.h"
#include "winsim/files/unique_fd.h"
#include "winsim/mapping/mapped_view.h"

class CWinMMFIO {
 public:
  CWinMMFIO() = default;
  virtual ~CWinMMFIO();
  CWinMMFIO(const CWinMMFIO&) = delete;
  CWinMMFIO& operator=(const CWinMMFIO&) = delete;

  // Opens (creating when missing) `path` for reading and, with readWrite, writing, and maps its first
  // granularity. A file of 0 bytes is refused (and left behind when open made it).
  bool open(const std::wstring& path, bool readWrite);
  // Copies up to `count` bytes from the position; 0 at or past the end of the file.
  std::size_t read(void* destination, std::size_t count);
  // Copies `count` bytes at the position, growing the file when the write reaches its end; `count`, or
  // 0 when the file could not grow or be mapped.
  std::size_t write(const void* source, std::size_t count);
  // Valid for 0 <= position < the file's size.
  bool seek(std::int64_t position);
  // Sets the file's size and maps the view again.
  bool resize(std::int64_t size);
  // Cuts off what a growth left past the position, flushes and unmaps the view and closes the file.
  void close();

  // Writes the view's changed bytes to the file (FlushViewOfFile), then flushes the file's data to
  // the disk (FlushFileBuffers). Bytes of earlier views went to the file when those were unmapped.
  bool flushView();
  bool flushFile();

  // 0 when closed; open sets it to 1 and the owner decrements it before closing.
  int openCount() const { return openCount_; }
  void releaseOpenCount() {
    if (openCount_ > 0) --openCount_;
  }
  bool isOpen() const { return file_.valid(); }
  std::int64_t size() const { return fileSize_; }
  std::int64_t position() const { return position_; }
  // The path of the last open, successful or not; empty before any.
  const std::wstring& path() const { return path_; }
  const std::wstring& errorText() const { return errorText_; }
  winsim::WinError lastError() const { return lastError_; }

  static constexpr std::uint32_t kGranularity = winsim::kAllocationGranularity;

 private:
  bool Fail(const wchar_t* text, int error);
  // Maps the granule holding `position` (the rest of the file when that is shorter).
  bool MapAt(std::int64_t position);
  bool MapCurrent();
  bool EnsureView(std::int64_t position);
  bool TrimIfPending();

  int openCount_ = 0;
  winsim::MappedView view_;
  std::uint32_t viewSize_ = 0;
  std::int64_t fileSize_ = 0;
  std::int64_t viewOffset_ = 0;
  std::int64_t position_ = 0;
  winsim::UniqueFd file_;
  std::uint32_t granularity_ = kGranularity;
  std::uint32_t growthStep_ = kGranularity;
  bool writable_ = false;
  bool trimPending_ = false;
  std::wstring path_;
  std::wstring errorText_;
  winsim::WinError lastError_ = winsim::kErrorSuccess;
};
