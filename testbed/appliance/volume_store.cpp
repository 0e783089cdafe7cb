/*
 * Keeps each volume in a sparse file and, in memory, its put counts, flush counts and live puts.
 * Write, Punch and Truncate change the file and then drop the live puts they met, so DigestStream
 * hashes only ranges that still hold what was put. One mutex covers the files and the maps, so a
 * digest cannot see a half-written put. The maps start empty with each object while the files
 * persist, so bytes from an earlier run have no digest until they are put again.
 */
#include "volume_store.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "block_codec.h"
#include "winsim/files/sparse_copy.h"
#include "winsim/files/unique_fd.h"

namespace testbed {

namespace {

// Has to be called straight after the failing call, before anything else changes errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr char kCopyInfix[] = ".backup";
constexpr char kCopySuffix[] = ".img";

// N of a name "<volume file>.backup<N>.img"; 0 for any other name.
int CopyNumber(const std::string& name) {
  const std::string_view infix = kCopyInfix, suffix = kCopySuffix;
  const std::size_t at = name.rfind(infix);
  if (at == std::string::npos || !name.ends_with(suffix)) return 0;
  const std::size_t start = at + infix.size(), end = name.size() - suffix.size();
  // Nine digits at most, so the number fits an int and std::stoi cannot overflow. "C.backup12.img"
  // gives 12; in "C.backup.img" start and end are both 8, which gives 0.
  if (end <= start || end - start > 9) return 0;
  const std::string digits = name.substr(start, end - start);
  if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) return 0;
  return std::stoi(digits);
}

std::filesystem::path CopyPath(std::filesystem::path volumeFile, int number) {
  volumeFile += kCopyInfix + std::to_string(number) + kCopySuffix;
  return volumeFile;
}

// The caller holds mutex_, so no other method changes the file between the size check and the
// reads.
std::string ReadLocked(int fd, int64_t offset, int64_t length, std::string* bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno("fstat");
  // Starting at or past the end is a success with no bytes; `bytes` is left as it was, so callers
  // pass it empty.
  if (offset >= st.st_size) return {};
  // With 100 bytes in the file, offset 90 and length 32, the result has 10 bytes.
  bytes->resize(static_cast<size_t>(std::min<int64_t>(length, st.st_size - offset)));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::pread(fd, bytes->data() + done, bytes->size() - done, offset + static_cast<int64_t>(done));
    // A read of 0 bytes before the buffer is full also counts as a failure, so the loop cannot
    // spin.
    if (n <= 0) return Errno("pread");
    done += static_cast<size_t>(n);
  }
  return {};
}

// Forgets the live puts that meet [offset, end). Live puts never overlap (each put forgets those it
// meets), so only the one starting before `offset` and those starting inside the range can meet it:
// the cost is that of the puts met, not of every block stored.
void ForgetBlocks(std::map<int64_t, int64_t>& blocks, int64_t offset, int64_t end) {
  // With live puts at 0 and 64, each 64 long, and the range [100, 200), the search finds nothing
  // at or after 100. The put before it ends at 128, so it is forgotten, while the one at 0 stays.
  auto it = blocks.lower_bound(offset);
  if (it != blocks.begin()) {
    const auto before = std::prev(it);
    // A put that ends exactly at `offset` does not meet the range and is kept.
    if (before->first + before->second > offset) it = before;
  }
  while (it != blocks.end() && it->first < end) it = blocks.erase(it);
}

}  // namespace

VolumeStore::VolumeStore(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

std::filesystem::path VolumeStore::PathOf(const std::string& volumeId) const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string name;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127, as the digit table needs.
  for (unsigned char c : volumeId) {
    if (std::isalnum(c) || c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      // High half first: ':' is 0x3A, so "C:" becomes "C%3A".
      name += kDigits[c >> 4];
      name += kDigits[c & 0xF];
    }
  }
  // An escape has two digits after its '%', so a lone "%" cannot clash with the name of another
  // id.
  return dir_ / (name.empty() ? std::string("%") : name);
}

std::string VolumeStore::Write(const std::string& volumeId, int64_t offset, std::string_view bytes) {
  if (offset < 0) return "negative offset";
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Errno("open");
  size_t done = 0;
  // pwrite may take fewer bytes than asked, so the rest is written from where it stopped.
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) return Errno("pwrite");
    done += static_cast<size_t>(n);
  }
  // Counts puts by their exact start offset, empty ones included; a failed write returns earlier
  // and is not counted.
  ++puts_[volumeId][offset];
  auto& blocks = blocks_[volumeId];
  // Even a partial overlap forgets the whole older put, because its bytes are no longer what was
  // put there.
  ForgetBlocks(blocks, offset, offset + static_cast<int64_t>(bytes.size()));
  if (!bytes.empty()) blocks[offset] = static_cast<int64_t>(bytes.size());
  return {};
}

std::string VolumeStore::Punch(const std::string& volumeId, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  // All ranges are checked before the first is punched, so a negative one leaves the volume
  // unchanged.
  for (const auto& [offset, length] : ranges)
    if (offset < 0 || length < 0) return "negative range";
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Errno("open");
  auto& blocks = blocks_[volumeId];
  for (const auto& [offset, length] : ranges) {
    // fallocate refuses a length of 0, so empty ranges are skipped. KEEP_SIZE stops a range past
    // the end from growing the file.
    if (length > 0 && ::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
      return Errno("fallocate");
    if (length > 0) ForgetBlocks(blocks, offset, offset + length);
  }
  return {};
}

std::string VolumeStore::Truncate(const std::string& volumeId, int64_t length) {
  if (length < 0) return "negative length";
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Errno("open");
  if (::ftruncate(fd.get(), length) != 0) return Errno("ftruncate");
  // A put that crosses the new end is forgotten too, since its tail is cut off.
  ForgetBlocks(blocks_[volumeId], length, INT64_MAX);
  return {};
}

std::string VolumeStore::Flush(const std::string& volumeId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted even when the volume has no file yet, which is still a success.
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
  // A volume that was never written reads as empty, not as an error.
  if (fd.get() < 0) return errno == ENOENT ? std::string() : Errno("open");
  return ReadLocked(fd.get(), offset, length, bytes);
}

std::string VolumeStore::DigestStream(const std::string& volumeId, int64_t offset, int64_t length,
                                      std::string* bytes) const {
  bytes->clear();
  if (offset < 0 || length < 0) return "negative range";
  // 65536 / 2048 is 32, so puts that start on 64 KiB boundaries get digests side by side.
  constexpr int64_t kRatio = 2048, kDigest = 32;
  std::lock_guard<std::mutex> lock(mutex_);
  winsim::UniqueFd fd(::open(PathOf(volumeId).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? std::string() : Errno("open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno("fstat");
  // Rounds up to whole 64 KiB steps: 65537 bytes make two steps, hence 64 bytes of stream.
  int64_t size = (st.st_size + 65535) / 65536 * kDigest;
  auto live = blocks_.find(volumeId);
  // A put off the 64 KiB grid can reach further. One of 2048 bytes at 63488 makes a 65536-byte
  // file, worth 32 bytes, but its digest starts at 31 and stretches the stream to 63.
  if (live != blocks_.end())
    for (const auto& [at, n] : live->second) size = std::max(size, at / kRatio + kDigest);
  if (offset >= size) return {};
  // The whole stream is built and then cut, so each call that gets here reads and hashes every
  // live put of the volume again.
  std::string stream(static_cast<size_t>(size), '\0');
  if (live != blocks_.end())
    for (const auto& [at, n] : live->second) {
      std::string block;
      if (std::string error = ReadLocked(fd.get(), at, n, &block); !error.empty()) return error;
      stream.replace(static_cast<size_t>(at / kRatio), kDigest, BlockDigest(block));
    }
  *bytes = stream.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(length, size - offset)));
  return {};
}

std::string VolumeStore::All(const std::string& volumeId) const {
  std::string bytes;
  // Read takes the mutex itself; locking it here as well would deadlock, as std::mutex is not
  // recursive.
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

std::filesystem::path VolumeStore::CopyOf(const std::string& volumeId, int number) const {
  return CopyPath(PathOf(volumeId), number);
}

std::string VolumeStore::KeepCopies(int* number) {
  std::lock_guard<std::mutex> lock(mutex_);  // no put changes a file while it is copied
  std::error_code error;
  std::vector<std::filesystem::path> volumes;
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    const std::string name = entry.path().filename().string();
    // PathOf escapes '.', so a name with a dot is not a volume file and can only matter as an
    // earlier copy.
    if (name.find('.') == std::string::npos) {
      if (entry.is_regular_file(error)) volumes.push_back(entry.path());
    } else {
      // The highest number over all volumes counts, so one round shares one number: copies 1 of
      // one volume and 4 of another make the next round 5. Other dotted names give 0.
      highest = std::max(highest, CopyNumber(name));
    }
  }
  if (error) return "cannot list " + dir_.string() + ": " + error.message();
  *number = highest + 1;
  for (const std::filesystem::path& volume : volumes) {
    const std::filesystem::path copy = CopyPath(volume, *number);
    // A failure ends the round but leaves the copies already made.
    if (const int failure = winsim::CopyFileSparse(volume, copy); failure != 0)
      return "cannot copy " + volume.string() + " to " + copy.string() + ": " + std::strerror(failure);
  }
  return {};
}

int VolumeStore::FlushCount(const std::string& volumeId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto f = flushes_.find(volumeId);
  return f == flushes_.end() ? 0 : f->second;
}

}  // namespace testbed
