/*
 * Holds a set of indices with a fixed size in bits and moves it to and from memory buffers, files
 * and a text picture. The state is `size_` and `bits_`; the size lives only here, since the
 * compressed set knows no upper limit, so bounds hold only where a method checks them.
 * Single-index calls and the counted SetRange check and throw, while the start/end overloads and
 * InitFromMemory rely on the caller. Save writes what FileBytes builds, and Load takes over a
 * file's content only after its checks have passed.
 */
#include "common/chunk_bitmap/chunk_bitmap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/chunk_bitmap/little_endian.h"
#include "common/text/text_convert.h"
#include "winsim/files/file_system.h"

namespace {

// Three rows of 78 cells; RenderSummary derives its row count from these two, so the cell count
// must stay a multiple of the row length.
constexpr int kCells = 234;
constexpr int kCellsPerRow = 78;
constexpr std::int64_t kBulkSetAbove = 5;

constexpr std::uint32_t kMagic = 0x00B175A3;
constexpr std::uint32_t kFormatTag = 0x0EF50001;
constexpr std::uint64_t kVersion = 1;
// Magic 4, tag 4, version 8 and size 8 bytes; the offsets in FileBytes and Load depend on this
// layout.
constexpr std::size_t kHeaderBytes = 24;
// Room the serialiser may use beyond the size it announced before Save gives up.
constexpr std::size_t kSerializeSlack = 1024;

}  // namespace

CChunkBitmap::CChunkBitmap(std::int64_t byteCount, bool setAll) {
  // A count whose bits do not fit the size would wrap to a negative or wrong size.
  if (byteCount < 0 || byteCount > std::numeric_limits<std::int64_t>::max() / 8)
    throw "ChunkBitmap::Attempting to construct a bitmap of negative size";
  size_ = byteCount * 8;
  // Flipping an empty set sets the whole range; with size 0 the range is empty and nothing
  // happens.
  if (setAll) bits_.Flip(0, static_cast<std::uint64_t>(size_));
}

CChunkBitmap::~CChunkBitmap() {
  bits_.Clear();
  size_ = 0;
}

bool CChunkBitmap::Get(std::int64_t index) const {
  if (index < 0 || index >= size_) throw "ChunkBitmap::Get out of bounds";
  return bits_.Contains(static_cast<std::uint64_t>(index));
}

void CChunkBitmap::BitmapSet(std::int64_t index) {
  if (index < 0 || index >= size_) throw std::out_of_range("CChunkBitmap::BitmapSet: out of bounds");
  bits_.Add(static_cast<std::uint64_t>(index));
}

void CChunkBitmap::BitmapClear(std::int64_t index) {
  if (index < 0 || index >= size_) throw std::out_of_range("CChunkBitmap::BitmapClear: out of bounds");
  bits_.Remove(static_cast<std::uint64_t>(index));
}

// Only the end and the order are tested. A negative start passes, and SetRange later raises it to
// 0.
void CChunkBitmap::CheckRanges(std::int64_t start, std::int64_t end) const {
  if (end > size_) throw std::out_of_range("CChunkBitmap::CheckRanges: out of bounds");
  if (start > end) throw std::out_of_range("CChunkBitmap::CheckRanges: start > end");
}

void CChunkBitmap::SetRange(std::int64_t start, std::uint32_t count) {
  // start + count past the size, computed without overflow.
  if (start > size_ - static_cast<std::int64_t>(count))
    throw std::out_of_range("CChunkBitmap::CheckRanges: out of bounds");
  const std::int64_t end = start + static_cast<std::int64_t>(count);
  CheckRanges(start, end);
  // Both arguments are 64-bit signed, which selects the unchecked overload; passing `count` here
  // instead would call this method again.
  SetRange(start, end);
}

void CChunkBitmap::SetRange(std::int64_t start, std::int64_t end) {
  if (start < 0) start = 0;
  if (end <= start) return;
  if (end - start > kBulkSetAbove) {
    // The range is built in an empty set and then merged. Flipping `bits_` directly would clear
    // the indices that were already set.
    ChunkBits range;
    range.Flip(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
    bits_ |= range;
    return;
  }
  for (std::int64_t i = start; i < end; ++i) bits_.Add(static_cast<std::uint64_t>(i));
}

void CChunkBitmap::ClearRange(std::int64_t start, std::int64_t end) {
  if (start < 0) start = 0;
  if (end <= start) return;
  bits_.RemoveRange(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
}

void CChunkBitmap::FlipAll() { bits_.Flip(0, static_cast<std::uint64_t>(size_)); }

std::int64_t CChunkBitmap::Count() const { return static_cast<std::int64_t>(bits_.Cardinality()); }

std::int64_t CChunkBitmap::CountRange(std::int64_t start, std::int64_t end) const {
  // Clipping comes before the casts, as a negative start would turn into a huge unsigned index.
  // With size 80, the range -4 to 100 counts [0, 80).
  start = std::max<std::int64_t>(start, 0);
  end = std::min(end, size_);
  if (start >= end) return 0;
  return static_cast<std::int64_t>(bits_.CountInRange(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end)));
}

std::int64_t CChunkBitmap::InitFromMemory(const unsigned char* bytes, std::uint32_t count, std::int64_t first,
                                          int mode) {
  // The mode is refused before anything is changed, so the bitmap is intact after this throw.
  if (mode != 1 && mode != 2)
    throw "ChunkBitmap: initializing a bitmap from memory starting from a mixed mode state is not supported";
  const bool setMode = mode == 1;
  const std::uint64_t base = static_cast<std::uint64_t>(first);
  // A word that changes nothing in this mode, and one that applies to all of its 64 indices.
  const std::uint64_t idle = setMode ? 0 : ~std::uint64_t{0};
  const std::uint64_t whole = ~idle;
  auto applyBits = [&](std::uint64_t value, std::uint64_t at, int bits) {
    for (int k = 0; k < bits; ++k) {
      const bool one = (value >> k) & 1;
      if (setMode && one) bits_.Add(at + k);
      if (!setMode && !one) bits_.Remove(at + k);
    }
  };
  const std::uint32_t words = count / 8;
  for (std::uint32_t w = 0; w < words; ++w) {
    // Reading little-endian puts bit k of byte j at bit 8j + k of the word on any host, which
    // matches the byte-wise tail below.
    const std::uint64_t word = chunk_bitmap_le::Get(bytes + 8 * static_cast<std::size_t>(w), 8);
    const std::uint64_t at = base + 64 * static_cast<std::uint64_t>(w);
    if (word == idle) continue;
    if (word == whole) {
      // In mode 2 with first = 128, an all-zero second word gives at = 192 and removes [192, 256)
      // in one step.
      ChunkBits range;
      range.Flip(at, at + 64);
      if (setMode)
        bits_ |= range;
      else
        bits_ -= range;
      continue;
    }
    applyBits(word, at, 64);
  }
  // Takes the bytes that do not fill a word. With count 11, one word covers bytes 0 to 7, and
  // bytes 8 to 10 start at first + 64.
  for (std::uint32_t j = words * 8; j < count; ++j) applyBits(bytes[j], base + 8 * static_cast<std::uint64_t>(j), 8);
  // This is the index after the last bit of the buffer, so it can serve as `first` for the buffer
  // that follows: 11 bytes from 0 give 88.
  return first + 8 * static_cast<std::int64_t>(count);
}

// `set` must hold at least ten characters, as indices 0 to 9 are read without a check.
std::string CChunkBitmap::RenderSummary(const char* set) const {
  const std::uint64_t group = static_cast<std::uint64_t>(size_) / kCells;
  const std::uint64_t third = group / 3;
  std::string out;
  out.reserve(500);
  auto edge = [&](char left, char right) {
    out.push_back(left);
    out.append(kCellsPerRow, set[1]);
    out.push_back(right);
    out += "\r\n";
  };
  edge(set[0], set[2]);
  for (int row = 0; row < kCells / kCellsPerRow; ++row) {
    out.push_back(set[3]);
    for (int col = 0; col < kCellsPerRow; ++col) {
      const std::uint64_t first = static_cast<std::uint64_t>(row * kCellsPerRow + col) * group;
      const std::uint64_t n = bits_.CountInRange(first, first + group);
      // With size 2340 a cell covers 10 indices and `third` is 3: no set index draws the empty
      // character, 1 to 3 light, 4 to 6 medium and 7 or more dense.
      out.push_back(n == 0 ? set[6] : n <= third ? set[9] : n <= 2 * third ? set[8] : set[7]);
    }
    out.push_back(set[3]);
    out += "\r\n";
  }
  edge(set[4], set[5]);
  return out;
}

std::optional<std::string> CChunkBitmap::FileBytes() const {
  const std::size_t announced = bits_.SerializedSize();
  std::string buffer;
  try {
    // The slack gives a serialiser that exceeds its announced size room to do so inside the
    // buffer, where the check below can detect it.
    buffer.resize(kHeaderBytes + announced + kSerializeSlack);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const std::size_t written = bits_.Serialize(buffer.data() + kHeaderBytes);
  if (written > announced + kSerializeSlack) throw "ChunkBitmap::Save serialization wrote too many bytes, must abort!";
  chunk_bitmap_le::Put(buffer.data(), kMagic, 4);
  chunk_bitmap_le::Put(buffer.data() + 4, kFormatTag, 4);
  chunk_bitmap_le::Put(buffer.data() + 8, kVersion, 8);
  chunk_bitmap_le::Put(buffer.data() + 16, static_cast<std::uint64_t>(size_), 8);
  // Cuts the slack off, so the file ends with the last serialised byte.
  buffer.resize(kHeaderBytes + written);
  return buffer;
}

bool CChunkBitmap::Save(const std::wstring& path) const {
  // The bytes are built before the file is opened, so running out of memory here does not truncate
  // an existing file.
  const std::optional<std::string> bytes = FileBytes();
  if (!bytes) return false;
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd file;
  winsim::OpenOptions options;
  options.access = winsim::FileAccess::write;
  options.create = true;
  options.truncate = true;
  if (files.Open(WideToUtf8(path), options, &file) != 0) return false;
  if (winsim::WriteAll(files, file.get(), bytes->data(), bytes->size()) != 0) return false;
  // Closing can report a write error that came late, so its result counts towards success.
  return file.Close() == 0;
}

bool CChunkBitmap::Load(const std::wstring& path) {
  // Emptied first, so each early return below leaves an empty bitmap of size 0 and not the old
  // content.
  bits_.Clear();
  size_ = 0;
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd file;
  if (files.Open(WideToUtf8(path), winsim::OpenOptions{}, &file) != 0) return false;
  winsim::FileStatus status;
  if (files.StatOpen(file.get(), &status) != 0 || status.kind != winsim::FileKind::regular) return false;
  // A file of exactly the header length is refused too, since even an empty set needs bytes after
  // the header. The second test matters where size_t is narrower than the file size.
  if (status.size <= kHeaderBytes || status.size > std::numeric_limits<std::size_t>::max()) return false;
  const auto length = static_cast<std::size_t>(status.size);
  std::unique_ptr<char[]> data(new (std::nothrow) char[length]);
  if (!data) return false;
  std::size_t have = 0;
  // A read may deliver fewer bytes than asked for, so it continues at offset `have` until the
  // announced length or the end is reached.
  while (have < length) {
    std::size_t done = 0;
    if (files.ReadAt(file.get(), data.get() + have, length - have, have, &done) != 0) return false;
    if (done == 0) break;  // the file got shorter: judge what is there
    have += done;
  }
  if (have <= kHeaderBytes) return false;
  const char* header = data.get();
  if (chunk_bitmap_le::Get(header, 4) != kMagic || chunk_bitmap_le::Get(header + 4, 4) != kFormatTag ||
      chunk_bitmap_le::Get(header + 8, 8) != kVersion)
    return false;
  const auto size = static_cast<std::int64_t>(chunk_bitmap_le::Get(header + 16, 8));
  if (size < 0) return false;
  // Parses only the `have` bytes actually read; the rest of the buffer is uninitialised if the
  // file shrank.
  std::optional<ChunkBits> bits = ChunkBits::Deserialize(header + kHeaderBytes, have - kHeaderBytes);
  if (!bits) return false;
  // An index at or past the size would name a block past the volume, or make a later clear throw.
  if (!bits->IsEmpty() && bits->Maximum() >= static_cast<std::uint64_t>(size)) return false;
  // The members change only here, after the last check, so set and size always come from the same
  // file.
  bits_ = std::move(*bits);
  size_ = size;
  return true;
}

std::unique_ptr<CChunkBitmap> MakeChunkBitmap(std::int64_t byteCount, bool setAll) {
  return std::make_unique<CChunkBitmap>(byteCount, setAll);
}
