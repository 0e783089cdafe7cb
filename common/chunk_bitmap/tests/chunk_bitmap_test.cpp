/*
 * Checks CChunkBitmap in two ways: random operations compared with a simple interval model, and
 * fixed cases with known answers. In the random tests RunModel draws operations from RandomOps,
 * applies each to both halves of a Pair, and has ExpectSame compare them after every step. An
 * operation must therefore reach the bitmap and the model with the same indices, or the test fails
 * without a bitmap error. The fixed cases cover the 2^32 bucket boundary, exception kinds and
 * texts, import from memory, the drawn summary and the walk over set runs.
 */
#include "common/chunk_bitmap/chunk_bitmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t k2To32 = std::int64_t{1} << 32;

// What a call threw: "plain: <text>" for a const char*, "standard: <text>" for a std::exception.
std::string Thrown(const std::function<void()>& call) {
  // The two handlers tell the kinds apart, because a thrown const char* is not a std::exception.
  // Anything else thrown passes through to the test framework.
  try {
    call();
  } catch (const char* text) {
    return std::string("plain: ") + text;
  } catch (const std::exception& e) {
    return std::string("standard: ") + e.what();
  }
  return "nothing";
}

// The reference: the set indices as disjoint half-open runs, start -> end.
class IntervalModel {
 public:
  // Cuts [a, b) out of every run it touches and keeps what sticks out on either side. With the run
  // 0 to 10, Clear(3, 5) leaves 0 to 3 and 5 to 10.
  void Clear(std::int64_t a, std::int64_t b) {
    if (a >= b) return;
    auto it = runs_.lower_bound(a);
    // lower_bound skips a run that starts before `a`, so step back to it if it reaches past `a`.
    // Runs are disjoint, so no earlier one can.
    if (it != runs_.begin() && std::prev(it)->second > a) --it;
    std::vector<std::pair<std::int64_t, std::int64_t>> keep;
    while (it != runs_.end() && it->first < b) {
      if (it->first < a) keep.emplace_back(it->first, a);
      if (it->second > b) keep.emplace_back(b, it->second);
      it = runs_.erase(it);
    }
    // The remainders go in after the loop because the left one has the same key as the run being
    // erased.
    for (auto& [s, e] : keep) runs_[s] = e;
  }
  // Clearing first keeps the runs disjoint, which Count and Contains need. Touching runs are not
  // merged: Set(0, 3) and Set(3, 5) stay two runs with the right count.
  void Set(std::int64_t a, std::int64_t b) {
    if (a >= b) return;
    Clear(a, b);
    runs_[a] = b;
  }
  // Collects the gaps before anything changes, then clears the range and fills them. With the run
  // 2 to 4, Flip(0, 6) finds the gaps 0 to 2 and 4 to 6.
  void Flip(std::int64_t a, std::int64_t b) {
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    std::int64_t at = a;
    for (auto& [s, e] : Within(a, b)) {
      if (s > at) gaps.emplace_back(at, s);
      at = e;
    }
    if (at < b) gaps.emplace_back(at, b);
    Clear(a, b);
    for (auto& [s, e] : gaps) Set(s, e);
  }
  // `other` must be a different model, since Set erases from the map that would be walked here.
  void Or(const IntervalModel& other) {
    for (auto& [s, e] : other.runs_) Set(s, e);
  }
  void AndNot(const IntervalModel& other) {
    for (auto& [s, e] : other.runs_) Clear(s, e);
  }
  // Clears what lies between the runs of `other`, then the tail. The model does not know its own
  // size, so the caller passes it; if `other` is empty, the whole of [0, size) is cleared.
  void And(const IntervalModel& other, std::int64_t size) {
    std::int64_t at = 0;
    for (auto& [s, e] : other.runs_) {
      Clear(at, s);
      at = e;
    }
    Clear(at, size);
  }
  bool Contains(std::int64_t x) const {
    // This finds the first run starting after x, so the run before it is the only one that can
    // hold x. Its end is exclusive.
    auto it = runs_.upper_bound(x);
    return it != runs_.begin() && std::prev(it)->second > x;
  }
  std::int64_t Count() const {
    std::int64_t n = 0;
    for (auto& [s, e] : runs_) n += e - s;
    return n;
  }
  // Every run start and end, and their neighbours: where a wrong bitmap differs first.
  std::vector<std::int64_t> Edges() const {
    std::vector<std::int64_t> points;
    // These points can be -1 or the size itself, which ExpectSame filters out before calling Get.
    for (auto& [s, e] : runs_)
      for (std::int64_t p : {s - 1, s, e - 1, e}) points.push_back(p);
    return points;
  }

 private:
  // Returns the overlapping runs in ascending order, clipped to [a, b), as Flip needs to read the
  // gaps off in one pass.
  std::vector<std::pair<std::int64_t, std::int64_t>> Within(std::int64_t a, std::int64_t b) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (auto& [s, e] : runs_)
      if (e > a && s < b) out.emplace_back(std::max(s, a), std::min(e, b));
    return out;
  }
  std::map<std::int64_t, std::int64_t> runs_;
};

// One bitmap and its model, changed together by random operations.
struct Pair {
  // The constructor argument is in bytes, while `size` and all the indices are in bits.
  Pair(std::int64_t bytes, bool all) : bitmap(bytes, all), size(bytes * 8) {
    if (all) model.Set(0, size);
  }
  CChunkBitmap bitmap;
  IntervalModel model;
  std::int64_t size;
};

void ExpectSame(const Pair& p, bool everyIndex, const std::vector<std::int64_t>& extra) {
  // The total comes first because it also exposes a wrong bit far from the points probed below.
  ASSERT_EQ(p.bitmap.Count(), p.model.Count());
  auto check = [&](std::int64_t i) {
    if (i < 0 || i >= p.size) return;
    // A failed ASSERT leaves only this lambda, so the loops go on and can report further indices.
    ASSERT_EQ(p.bitmap.Get(i), p.model.Contains(i)) << "index " << i;
  };
  if (everyIndex) {
    for (std::int64_t i = 0; i < p.size; ++i) check(i);
  } else {
    for (std::int64_t i : p.model.Edges()) check(i);
    for (std::int64_t i : extra) check(i);
  }
}

class RandomOps {
 public:
  // `anchors` must not be empty, because Range picks from it and Pick needs n to be at least 1.
  RandomOps(std::uint64_t seed, std::vector<std::int64_t> anchors) : rng_(seed), anchors_(std::move(anchors)) {}

  // A start near one of the anchors (or anywhere) and a length around the bulk thresholds.
  std::pair<std::int64_t, std::int64_t> Range(std::int64_t size) {
    static const std::int64_t kLengths[] = {0, 1, 4, 5, 6, 15, 16, 17, 64, 200, 70000};
    std::int64_t length = kLengths[Pick(std::size(kLengths))];
    std::int64_t start = Pick(2) == 0 ? anchors_[Pick(anchors_.size())] + Between(-20, 20)
                                      : Between(0, size - 1);
    // The start may equal the size, which gives an empty range at the very end. Together with
    // length 0 this exercises ranges that must change nothing.
    start = std::clamp<std::int64_t>(start, 0, size);
    return {start, std::min(size, start + length)};
  }
  // The remainder turns a start equal to the size into index 0: with 4,096 bits, 4096 becomes 0.
  std::int64_t Index(std::int64_t size) { return Range(size).first % size; }
  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::int64_t Between(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }

  // Applies one random operation to both halves. The range is drawn even for the single-index
  // cases, which then draw an index of their own.
  void Step(Pair& p) {
    auto [a, b] = Range(p.size);
    switch (Pick(8)) {
      case 0: {
        std::int64_t i = Index(p.size);
        p.bitmap.BitmapSet(i);
        p.model.Set(i, i + 1);
        return;
      }
      case 1: {
        std::int64_t i = Index(p.size);
        p.bitmap.BitmapClear(i);
        p.model.Clear(i, i + 1);
        return;
      }
      case 2:
        // A 32-bit second argument is a length, checked against the size, while the 64-bit one in
        // the next case is an end. Both must set the same [a, b).
        p.bitmap.SetRange(a, static_cast<std::uint32_t>(b - a));
        p.model.Set(a, b);
        return;
      case 3:
        p.bitmap.SetRange(a, b);
        p.model.Set(a, b);
        return;
      case 4:
      case 5:
        p.bitmap.ClearRange(a, b);
        p.model.Clear(a, b);
        return;
      case 6:
        // A full flip happens in about 1 of 32 steps. The other draws of this case change nothing.
        if (Pick(4) == 0) {
          p.bitmap.FlipAll();
          p.model.Flip(0, p.size);
        }
        return;
      case 7:
        FromMemory(p, a);
        return;
    }
  }

  // Bytes of uniform and mixed words, in mode 1 or 2, applied at `first` (kept inside the size).
  void FromMemory(Pair& p, std::int64_t first) {
    // Three whole 8-byte words and up to seven trailing bytes, so both word and byte handling are
    // reached.
    std::vector<unsigned char> bytes(8 * 3 + Pick(8));
    for (std::size_t w = 0; w < bytes.size(); w += 8) {
      std::size_t kind = Pick(3);
      for (std::size_t j = w; j < std::min(bytes.size(), w + 8); ++j)
        bytes[j] = kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<unsigned char>(Pick(256));
    }
    std::int64_t room = static_cast<std::int64_t>(bytes.size()) * 8;
    // Moves the start down until all the bits fit. The result is negative if the bitmap is smaller
    // than the buffer, and then the step is skipped.
    first = std::min(first, p.size - room);
    if (first < 0) return;
    int mode = 1 + static_cast<int>(Pick(2));
    // The call returns the index just past the last bit it covered.
    ASSERT_EQ(p.bitmap.InitFromMemory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), first, mode),
              first + room);
    for (std::size_t j = 0; j < bytes.size(); ++j)
      for (int k = 0; k < 8; ++k) {
        std::int64_t i = first + 8 * static_cast<std::int64_t>(j) + k;
        bool one = (bytes[j] >> k) & 1;
        // Mode 1 only adds the one bits and mode 2 only removes the zero bits, so bits of the
        // other value leave the bitmap as it was.
        if (mode == 1 && one) p.model.Set(i, i + 1);
        if (mode == 2 && !one) p.model.Clear(i, i + 1);
      }
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::int64_t> anchors_;
};

void RunModel(std::int64_t bytes, bool all, std::vector<std::int64_t> anchors, int steps, bool everyIndex,
              std::uint64_t seed) {
  Pair p(bytes, all);
  Pair other(bytes, false);
  // The seed fixes the whole sequence, so a failing step can be replayed with the same standard
  // library.
  RandomOps ops(seed, anchors);
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // About one step in ten combines. `other` keeps its content between combinations and is
    // checked only through its effect on `p`.
    if (ops.Pick(10) == 0) {
      // Combine with a second bitmap changed the same way.
      for (int k = 0; k < 4; ++k) ops.Step(other);
      switch (ops.Pick(3)) {
        case 0:
          p.bitmap.Or(other.bitmap);
          p.model.Or(other.model);
          break;
        case 1:
          p.bitmap.And(other.bitmap);
          p.model.And(other.model, p.size);
          break;
        case 2:
          p.bitmap.AndNot(other.bitmap);
          p.model.AndNot(other.model);
          break;
      }
    } else {
      ops.Step(p);
    }
    ExpectSame(p, everyIndex, anchors);
    // ASSERT macros return only from the function they stand in, so without this test the loop
    // would carry on after a mismatch.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ChunkBitmapTest, RandomOperationsMatchAnIntervalModel) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // 4,096 bits are few enough to compare every index after each step. Seed 3 starts from a full
    // bitmap, the others from an empty one.
    RunModel(512, seed == 3, {0, 63, 64, 1000, 4095}, 400, true, seed);
  }
}

TEST(ChunkBitmapTest, RandomOperationsAcrossTheFirstBucketBoundaryMatchTheModel) {
  // 2^32 + 4096 bits: ranges cross index 2^32, where the upper 32 bits change.
  const std::int64_t bytes = (k2To32 + 4096) / 8;
  // The start 2^32 - 70000 with length 70,000 ends right at the boundary, and the random shift of
  // up to 20 moves it to either side. 2^32 + 4095 is the last index.
  std::vector<std::int64_t> anchors = {k2To32 - 1, k2To32, k2To32 - 70000, k2To32 + 4095, 0};
  RunModel(bytes, false, anchors, 150, false, 7);
  RunModel(bytes, true, anchors, 60, false, 8);
}

TEST(ChunkBitmapTest, SetAllAndFlipAllCoverEveryIndexAcrossBuckets) {
  const std::int64_t size = k2To32 + 4096;
  CChunkBitmap all(size / 8, true);
  EXPECT_EQ(all.Count(), size);
  for (std::int64_t i : {std::int64_t{0}, k2To32 - 1, k2To32, size - 1}) EXPECT_TRUE(all.Get(i)) << i;
  // With one index missing from a full bitmap, the flip must leave exactly that index, the last of
  // bucket 0.
  all.BitmapClear(k2To32 - 1);
  all.FlipAll();
  EXPECT_EQ(all.Count(), 1);
  EXPECT_TRUE(all.Get(k2To32 - 1));
  CChunkBitmap empty(size / 8, false);
  empty.FlipAll();
  EXPECT_EQ(empty.Count(), size);
  // Removes three indices on each side of the boundary, 2^32 - 3 to 2^32 + 2. The end is
  // exclusive, so 2^32 + 3 stays.
  empty.ClearRange(k2To32 - 3, k2To32 + 3);
  EXPECT_EQ(empty.Count(), size - 6);
  EXPECT_FALSE(empty.Get(k2To32 - 1));
  EXPECT_TRUE(empty.Get(k2To32 + 3));
}

TEST(ChunkBitmapTest, FailuresThrowTheirKindAndText) {
  CChunkBitmap none(0, false);
  CChunkBitmap b(2, false);  // 16 bits
  unsigned char byte = 0;
  // The cases share `b`, whose count is checked after them to show that no failing call changed
  // it. In the last SetRange case start plus length exceeds 64 bits, yet it must still be reported
  // as out of bounds.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string thrown;
  } cases[] = {
      {"Get on 0 bits", [&] { none.Get(0); }, "plain: ChunkBitmap::Get out of bounds"},
      {"Get(-1)", [&] { b.Get(-1); }, "plain: ChunkBitmap::Get out of bounds"},
      {"negative size", [] { CChunkBitmap(-1, false); },
       "plain: ChunkBitmap::Attempting to construct a bitmap of negative size"},
      {"BitmapSet(size)", [&] { b.BitmapSet(16); }, "standard: CChunkBitmap::BitmapSet: out of bounds"},
      {"BitmapClear(-1)", [&] { b.BitmapClear(-1); }, "standard: CChunkBitmap::BitmapClear: out of bounds"},
      {"CheckRanges(size, size)", [&] { b.CheckRanges(16, 16); }, "nothing"},
      {"CheckRanges(0, size + 1)", [&] { b.CheckRanges(0, 17); }, "standard: CChunkBitmap::CheckRanges: out of bounds"},
      {"CheckRanges(5, 4)", [&] { b.CheckRanges(5, 4); }, "standard: CChunkBitmap::CheckRanges: start > end"},
      {"checked SetRange past the end", [&] { b.SetRange(14, std::uint32_t{3}); },
       "standard: CChunkBitmap::CheckRanges: out of bounds"},
      {"checked SetRange near the largest start", [&] { b.SetRange(INT64_MAX - 1, std::uint32_t{5}); },
       "standard: CChunkBitmap::CheckRanges: out of bounds"},
      {"InitFromMemory mode 3", [&] { b.InitFromMemory(&byte, 1, 0, 3); },
       "plain: ChunkBitmap: initializing a bitmap from memory starting from a mixed mode state is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(Thrown(c.call), c.thrown) << c.what;
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(MakeChunkBitmap(3, true)->Count(), 24);
}

TEST(ChunkBitmapTest, InitFromMemoryAppliesWordsAndTrailingBytes) {
  const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const unsigned char zeros[8] = {};
  CChunkBitmap set(32, false);  // 256 bits
  // Eight bytes from index 64 cover 64 to 127, so the returned next index is 128.
  EXPECT_EQ(set.InitFromMemory(ones, 8, 64, 1), 128);
  EXPECT_EQ(set.Count(), 64);
  EXPECT_FALSE(set.Get(63));
  EXPECT_TRUE(set.Get(64));
  EXPECT_TRUE(set.Get(127));
  EXPECT_FALSE(set.Get(128));

  CChunkBitmap clear(32, true);
  EXPECT_EQ(clear.InitFromMemory(zeros, 8, 0, 2), 64);
  EXPECT_EQ(clear.Count(), 256 - 64);
  EXPECT_FALSE(clear.Get(63));
  EXPECT_TRUE(clear.Get(64));

  // A mixed word bit by bit (least significant first) and two trailing bytes.
  const unsigned char mixed[10] = {0x01, 0, 0, 0, 0, 0, 0, 0x80, 0x02, 0x40};
  CChunkBitmap bits(32, false);
  // The start need not be a multiple of 8. Bit 7 of byte 7 lands on 100 + 63 = 163, bit 1 of byte
  // 8 on 165 and bit 6 of byte 9 on 178.
  EXPECT_EQ(bits.SetFromBuffer(mixed, 10, 100), 180);
  EXPECT_EQ(bits.Count(), 4);
  for (std::int64_t i : {100, 163, 165, 178}) EXPECT_TRUE(bits.Get(i)) << i;
  CChunkBitmap cleared(32, true);
  cleared.InitFromMemory(mixed, 10, 100, 2);
  // Mode 2 clears the zeros among the 80 bits covered and keeps the 4 ones, which leaves 180.
  EXPECT_EQ(cleared.Count(), 256 - 80 + 4);
}

TEST(ChunkBitmapTest, RenderSummaryDrawsTheGroupsOfEachCell) {
  // 2352 bits: groups of 10 bits (234 x 10 = 2340 shown), t = 3.
  CChunkBitmap bitmap(294, false);
  // Fills a cell from its first bit. `count` must not exceed 10, or the bits spill into the next
  // cell.
  auto setIn = [&](int cell, int count) {
    for (int i = 0; i < count; ++i) bitmap.BitmapSet(cell * 10 + i);
  };
  setIn(1, 1);    // light
  setIn(2, 3);    // light (t)
  setIn(3, 4);    // medium
  setIn(4, 6);    // medium (2t)
  setIn(5, 7);    // dense
  setIn(78, 10);  // first cell of the second row
  // The picture has 3 rows of 78 cells, so cell 233 is row 2, column 77.
  setIn(233, 1);  // last cell
  bitmap.BitmapSet(2345);  // past the last group: not shown
  std::string rows[3] = {std::string(78, ' '), std::string(78, ' '), std::string(78, ' ')};
  rows[0].replace(1, 5, "..xxX");
  rows[1][0] = 'X';
  rows[2][77] = '.';
  const std::string edge = std::string(1, ' ').append(78, '_') + " \r\n";
  std::string want = edge;
  for (const auto& r : rows) want += "|" + r + "|\r\n";
  want += edge;
  // The ten characters are top left, horizontal, top right, vertical, bottom left, bottom right,
  // empty, dense, medium and light.
  EXPECT_EQ(bitmap.RenderSummary(" _ |   Xx."), want);
  EXPECT_EQ(bitmap.RenderSummary("0123456789").substr(0, 3), "011");
}

TEST(ChunkBitmapTest, RenderSummaryOfTheSmallestDrawnBitmapInBothSets) {
  CChunkBitmap bitmap(234, false);  // 1872 bits: cells of 8, t = 2
  bitmap.BitmapSet(0);
  // Builds the whole expected picture with just the first cell drawn light, since one set bit of 8
  // is within t.
  auto picture = [](char tl, char h, char tr, char v, char bl, char br, char light) {
    std::string rows = std::string(1, v) + light + std::string(77, ' ') + v + "\r\n";
    for (int i = 0; i < 2; ++i) rows += std::string(1, v) + std::string(78, ' ') + v + "\r\n";
    return std::string(1, tl) + std::string(78, h) + tr + "\r\n" + rows + bl + std::string(78, h) + br + "\r\n";
  };
  EXPECT_EQ(bitmap.RenderSummary(" _ |   Xx."), picture(' ', '_', ' ', '|', ' ', ' ', '.'));
  // Same order as the plain set, closed by a zero because it is passed as a C string.
  const char console[] = {'\xDA', '\xC4', '\xBF', '\xB3', '\xC0', '\xD9', ' ', '\xB2', '\xB1', '\xB0', 0};
  EXPECT_EQ(bitmap.RenderSummary(console), picture('\xDA', '\xC4', '\xBF', '\xB3', '\xC0', '\xD9', '\xB0'));
}

}  // namespace

TEST(ChunkBitmapRunsTest, ForEachSetRunGivesMaximalRuns) {
  CChunkBitmap bitmap(1LL << 30, false);
  const std::int64_t far = (1LL << 32) + 5;  // across a bucket of the upper 32 bits
  for (std::int64_t i : {0LL, 1LL, 2LL, 7LL, 100LL, 101LL}) bitmap.BitmapSet(i);
  // Covers 2^32 - 5 to 2^32 + 7. It is held in two buckets but must be reported as one run.
  bitmap.SetRange(far - 10, far + 3);
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  bitmap.ForEachSetRun([&](std::int64_t s, std::int64_t e) { runs.emplace_back(s, e); });
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {0, 3}, {7, 8}, {100, 102}, {far - 10, far + 3}};
  EXPECT_EQ(runs, expected);
  CChunkBitmap empty(4, false);
  // The callback fails the test if it is called at all, so an empty bitmap must report no run.
  empty.ForEachSetRun([](std::int64_t, std::int64_t) { ADD_FAILURE(); });
}
