/*
 * Creates a randomly named file, fills it and renames it over a target, or deletes it if that
 * never happens. A valid handle_ marks ownership of the file on disk: creation sets it, persist
 * moves it out to the caller, and discard acts only while it is valid. Writing has to be finished
 * before persist, which consumes the object.
 */
#include "util/temp_file.h"

namespace rerid::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t kMaxAttempts = uint64_t{1} << 31;

std::string random_name(RandomSource& random) {
  // The 4-character prefix leaves 6 to draw. Byte 247 gives 247 % 62 = 61, the last character '9'.
  // One draw of 8 bytes tolerates two rejected bytes; a third forces another draw.
  std::string name = ".tmp";
  while (name.size() < 10) {
    uint8_t b[8];
    random.fill(b);
    for (uint8_t v : b) {
      // 248 = 4 * 62: drop the rest so every character is equally likely.
      if (v < 248 && name.size() < 10) name += kAlphabet[v % 62];
    }
  }
  return name;
}

}  // namespace

Result<TempFile, IoError> create_temp_file(const path& dir, FileOps& ops, RandomSource& random) {
  for (uint64_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    path p = dir / random_name(random);
    auto fd = ops.create_exclusive(p);
    if (fd.ok()) {
      FileHandle handle(ops, *fd);
      (void)ops.set_temporary(handle.fd(), true);
      return TempFile(std::move(p), std::move(handle));
    }
    // Only a name collision is worth another random name; other errors end the loop at once.
    auto kind = fd.error().kind();
    if (kind != IoErrorKind::AlreadyExists && kind != IoErrorKind::AddrInUse) return err(std::move(fd).error());
  }
  return err(IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist").with_path(dir));
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is deleted before its path and handle are overwritten, or it would be
    // left behind.
    discard();
    path_ = std::move(o.path_);
    handle_ = std::move(o.handle_);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (!handle_.valid()) return;
  FileOps& ops = handle_.ops();
  (void)close_handle(handle_);
  (void)ops.remove_file(path_);
}

Result<void, IoError> TempFile::write_all(std::span<const uint8_t> data) {
  FileOps& ops = handle_.ops();
  while (!data.empty()) {
    auto n = ops.write(handle_.fd(), data);
    if (!n.ok()) {
      // An interrupted write leaves data unchanged, so the same bytes are offered again.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return err(n.error().with_path(path_));
    }
    if (*n == 0) return err(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer").with_path(path_));
    data = data.subspan(*n);
  }
  return {};
}

Result<FileHandle, PersistError> TempFile::persist(const path& target) && {
  FileOps& ops = handle_.ops();
  if (auto r = ops.set_temporary(handle_.fd(), false); !r.ok()) {
    // The file moves into the error, so the caller can retry persist or drop it, which deletes it.
    return err(PersistError{std::move(r).error(), std::move(*this)});
  }
  if (auto r = ops.rename_replace(path_, target); !r.ok()) {
    (void)ops.set_temporary(handle_.fd(), true);
    return err(PersistError{std::move(r).error(), std::move(*this)});
  }
  return std::move(handle_);
}

}  // namespace rerid::util
