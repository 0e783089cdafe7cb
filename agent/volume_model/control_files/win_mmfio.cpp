/*
 * Reads and writes a file through one memory-mapped view of at most a granule, which is mapped
 * again as the position moves. After a successful open, read, write and seek share position_, and
 * EnsureView brings the view over it before bytes are copied. A write that reaches the end first
 * grows the file beyond what it needs and sets trimPending_; the next read, seek or close cuts the
 * file back to position_. Failures that go through Fail leave a text and a Win32 code behind.
 */
#include "agent/volume_model/control_files/win_mmfio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/text/text_convert.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"

namespace {

// What CreateFileMapping reports for a file of 0 bytes.
constexpr winsim::WinError kErrorFileInvalid = 1006;

}  // namespace

// Closing here also cuts off spare growth, so it does not outlive the object.
CWinMMFIO::~CWinMMFIO() { close(); }

// Returns false so that callers can return its result directly. An error of 0 means a rule of this
// class was broken and no system call failed, so the code is success.
bool CWinMMFIO::Fail(const wchar_t* text, int error) {
  errorText_ = text;
  lastError_ = error == 0 ? winsim::kErrorSuccess : winsim::Win32ErrorFromErrno(error);
  return false;
}

bool CWinMMFIO::open(const std::wstring& path, bool readWrite) {
  if (openCount_ != 0 || file_.valid()) return Fail(L"Close previous file before opening another.", 0);
  path_ = path;
  errorText_.clear();
  lastError_ = winsim::kErrorSuccess;
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::OpenOptions options;
  options.access = readWrite ? winsim::FileAccess::readWrite : winsim::FileAccess::read;
  options.create = true;  // as OPEN_ALWAYS
  int error = files.Open(WideToUtf8(path), options, &file_);
  if (error != 0) return Fail(L"Error encountered during file open.", error);
  winsim::FileStatus status;
  error = files.StatOpen(file_.get(), &status);
  // A size above the signed 64-bit range is refused because positions and sizes are kept signed.
  if (error != 0 || status.kind != winsim::FileKind::regular ||
      status.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    file_.Close();
    return Fail(L"Error encountered during file open.", error);
  }
  // An empty file cannot be mapped. One that this open has just created stays on disk.
  if (status.size == 0) {
    file_.Close();
    return Fail(L"Cannot open zero byte file.", 0);
  }
  // Set before MapAt, which reads writable_ and fileSize_ to choose the view's access and length.
  writable_ = readWrite;
  fileSize_ = static_cast<std::int64_t>(status.size);
  position_ = 0;
  trimPending_ = false;
  if (!MapAt(0)) {
    file_.Close();
    return false;
  }
  // Set once the first view is mapped, so a failed open does not block the next attempt.
  openCount_ = 1;
  return true;
}

// Rounds down to a granule: with 65536, position 70000 maps from 65536. The last view is shorter,
// 100 bytes for a file of three granules and 100 bytes. The position must lie inside the file, or
// the size would not be positive.
bool CWinMMFIO::MapAt(std::int64_t position) {
  const std::int64_t offset = position / granularity_ * granularity_;
  const auto size = static_cast<std::uint32_t>(std::min<std::int64_t>(granularity_, fileSize_ - offset));
  const int error = view_.Map(file_.get(), static_cast<std::uint64_t>(offset), size, writable_);
  if (error != 0) {
    // A size of 0 makes the range test in EnsureView fail, so the next access maps again.
    viewSize_ = 0;
    return Fail(L"Failed to map view of file.", error);
  }
  viewOffset_ = offset;
  viewSize_ = size;
  return true;
}

bool CWinMMFIO::EnsureView(std::int64_t position) {
  if (view_.mapped() && position >= viewOffset_ && position < viewOffset_ + viewSize_) return true;
  return MapAt(position);
}

bool CWinMMFIO::MapCurrent() {
  // The same view again, kept inside the file when it got shorter.
  if (viewOffset_ >= fileSize_) viewOffset_ = (fileSize_ - 1) / granularity_ * granularity_;
  // An existing view keeps its length when the file grows: a 64-byte file grown to 65600 still has
  // a 64-byte view, and EnsureView widens it once the position leaves it. The file must not be
  // empty here.
  const auto size = static_cast<std::uint32_t>(
      std::min<std::int64_t>(viewSize_ == 0 ? granularity_ : viewSize_, fileSize_ - viewOffset_));
  const int error = view_.Map(file_.get(), static_cast<std::uint64_t>(viewOffset_), size, writable_);
  if (error != 0) {
    viewSize_ = 0;
    lastError_ = winsim::Win32ErrorFromErrno(error);
    std::printf("Could not create file mapping object (%d).\n", static_cast<int>(lastError_));
    return false;
  }
  viewSize_ = size;
  return true;
}

bool CWinMMFIO::resize(std::int64_t size) {
  if (!file_.valid()) return Fail(L"Error encountered during file open.", EBADF);
  // The view goes before the size changes, because touching mapped pages beyond a shortened file's
  // end faults.
  view_.Unmap();
  if (size < 0) return Fail(L"The file pointer cannot be set to specified location.", EINVAL);
  const int error = winsim::CurrentFileSystem().Truncate(file_.get(), static_cast<std::uint64_t>(size));
  if (error != 0) {
    MapCurrent();  // the size did not change: keep a view on the file as it is
    // Comes after MapCurrent, which may set lastError_ itself, so the code left behind is that of
    // the failed size change.
    return Fail(L"Failed to set end of file.", error);
  }
  fileSize_ = size;
  // The file has been cut, but nothing can be mapped, so this still counts as a failure.
  if (size == 0) {
    viewSize_ = 0;
    lastError_ = kErrorFileInvalid;
    std::printf("Could not create file mapping object (%d).\n", static_cast<int>(lastError_));
    return false;
  }
  return MapCurrent();
}

// position_ is the end of the last write here, because read and seek both come through this method
// before they move it.
bool CWinMMFIO::TrimIfPending() {
  if (!trimPending_) return true;
  trimPending_ = false;
  return resize(position_);
}

std::size_t CWinMMFIO::read(void* destination, std::size_t count) {
  // Trimming first keeps the spare bytes after a write from being read as content.
  if (!file_.valid() || !TrimIfPending()) return 0;
  if (count == 0 || position_ >= fileSize_) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, fileSize_ - position_));
  auto* to = static_cast<unsigned char*>(destination);
  std::size_t done = 0;
  // A mapping that fails partway ends the loop, and the bytes copied so far are returned.
  while (done < want && EnsureView(position_)) {
    const std::size_t n = std::min<std::size_t>(want - done, viewOffset_ + viewSize_ - position_);
    std::memcpy(to + done, view_.data() + (position_ - viewOffset_), n);
    done += n;
    position_ += static_cast<std::int64_t>(n);
  }
  return done;
}

std::size_t CWinMMFIO::write(const void* source, std::size_t count) {
  if (!file_.valid() || !writable_ || count == 0) return 0;
  // Leaves room for the growth step as well, so end + growthStep_ cannot overflow.
  const std::int64_t room = std::numeric_limits<std::int64_t>::max() - growthStep_ - position_;
  if (count > static_cast<std::uint64_t>(room)) return 0;
  const std::int64_t end = position_ + static_cast<std::int64_t>(count);
  // Ending exactly at the end also grows the file. The spare room saves later appends a resize:
  // after a 32-byte write ending at 64 with a step of 65536, the next 2047 such writes fit.
  if (end >= fileSize_) {
    // Must come before the copy, since storing through a view cannot make a file longer.
    if (!resize(end + growthStep_)) return 0;
    trimPending_ = true;
  }
  const auto* from = static_cast<const unsigned char*>(source);
  std::size_t done = 0;
  while (done < count) {
    if (!EnsureView(position_)) return 0;
    const std::size_t n = std::min<std::size_t>(count - done, viewOffset_ + viewSize_ - position_);
    std::memcpy(view_.data() + (position_ - viewOffset_), from + done, n);
    done += n;
    position_ += static_cast<std::int64_t>(n);
  }
  return count;
}

bool CWinMMFIO::seek(std::int64_t position) {
  if (!file_.valid() || !TrimIfPending()) return false;
  if (position < 0 || position >= fileSize_) return Fail(L"Seek request lies outside file boundary.", 0);
  // The view is mapped before position_ changes, so a failed mapping leaves the position where it
  // was.
  if (!EnsureView(position)) return false;
  position_ = position;
  return true;
}

// Acts on the part of the file mapped now, while flushFile syncs the whole file.
bool CWinMMFIO::flushView() {
  const int error = view_.Flush();
  if (error != 0) return Fail(L"Failed to flush view of file.", error);
  return true;
}

bool CWinMMFIO::flushFile() {
  if (!file_.valid()) return Fail(L"Error encountered during file open.", EBADF);
  const int error = winsim::CurrentFileSystem().Sync(file_.get());
  if (error != 0) return Fail(L"Failed to flush file buffers.", error);
  return true;
}

void CWinMMFIO::close() {
  if (file_.valid()) {
    // Trimming needs the open file and maps a view again, so it comes before the unmap and the
    // close.
    if (trimPending_) {
      trimPending_ = false;
      resize(position_);
    }
    view_.Flush();
    view_.Unmap();
    file_.Close();
  }
  // Reset even when no file was open, so close can be called repeatedly, and open accepts a new
  // file afterwards. The error text is not cleared here.
  openCount_ = 0;
  viewSize_ = 0;
  viewOffset_ = 0;
  fileSize_ = 0;
  position_ = 0;
  writable_ = false;
}
