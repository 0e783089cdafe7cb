#include "volume_store.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "winsim/files/unique_fd.h"

namespace testbed {

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

VolumeStore::VolumeStore(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

std::filesystem::path VolumeStore::PathOf(const std::string& volumeId) const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : volumeId) {
    if (std::isalnum(c) || c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kDigits[c >> 4];
      name += kDigits[c & 0xF];
    }
  }
  return dir_ / (name.empty() ? std::string("%") : name);
}

std::string VolumeStore::Write(const std::string& volumeId, int64_t offset, std::string_view bytes) {
  if (offset < 0) return "negative offset";
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Errno("open");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) return Errno("pwrite");
    done += static_cast<size_t>(n);
  }
  ++puts_[volumeId][offset];
  return {};
}

std::string VolumeStore::Punch(const std::string& volumeId, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  for (const auto& [offset, length] : ranges)
    if (offset < 0 || length < 0) return "negative range";
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Errno("open");
  for (const auto& [offset, length] : ranges)
    if (length > 0 && ::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
      return Errno("fallocate");
  return {};
}

std::string VolumeStore::Truncate(const std::string& volumeId, int64_t length) {
  if (length < 0) return "negative length";
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Errno("open");
  if (::ftruncate(fd.get(), length) != 0) return Errno("ftruncate");
  return {};
}

std::string VolumeStore::Flush(const std::string& volumeId) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++flushes_[volumeId];
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) ::fdatasync(fd.get());
  return {};
}

std::string VolumeStore::Read(const std::string& volumeId, int64_t offset, int64_t length,
                              std::string* bytes) const {
  bytes->clear();
  if (offset < 0 || length < 0) return "negative range";
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? std::string() : Errno("open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno("fstat");
  if (offset >= st.st_size) return {};
  bytes->resize(static_cast<size_t>(std::min<int64_t>(length, st.st_size - offset)));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::pread(fd.get(), bytes->data() + done, bytes->size() - done, offset + static_cast<int64_t>(done));
    if (n <= 0) return Errno("pread");
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string VolumeStore::All(const std::string& volumeId) const {
  std::string bytes;
  Read(volumeId, 0, INT64_MAX / 2, &bytes);
  return bytes;
}

int VolumeStore::PutCount(const std::string& volumeId, int64_t offset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto v = puts_.find(volumeId);
  if (v == puts_.end()) return 0;
  auto o = v->second.find(offset);
  return o == v->second.end() ? 0 : o->second;
}

int VolumeStore::FlushCount(const std::string& volumeId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto f = flushes_.find(volumeId);
  return f == flushes_.end() ? 0 : f->second;
}

}  // namespace testbed
