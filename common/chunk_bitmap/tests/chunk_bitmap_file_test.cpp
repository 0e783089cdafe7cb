// The ChunkBitmap file: golden bytes, round trips, refused files, and CRoaring's own C reader as an
// independent check of the serialisation.
#include <gtest/gtest.h>
#include <roaring/roaring.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/files/faulty_file_system.h"

namespace {

// The operand is 64 bits wide before the shift, since shifting a 32-bit int by 32 is undefined.
// Index 2^32 is the first whose upper 32 bits are 1, so it opens the second bucket.
constexpr std::int64_t k2To32 = std::int64_t{1} << 32;

// The loop variable is unsigned so that byte 0xf5 gives the digit indices 15 and 5. Where char is
// signed it would be negative, and the shift would index before kDigits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Each pair of digits makes one byte. An odd last digit is dropped, and std::stoi throws on a
  // pair that does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Four 8-byte fields, little-endian: magic and tag, version, size in bits (8 here), bucket count
// (0 here). The offsets patched in the damaged-file cases below rely on this layout.
const std::string kEmpty8 = "a375b1000100f50e" "0100000000000000" "0800000000000000" "0000000000000000";
// 56 bytes: the size is 16 and the bucket count 1, then the bucket's 4-byte key at offset 32 and
// its 32-bit CRoaring bitmap from offset 36. The two held values, 1 and 5, are the last four
// bytes, at offset 52.
const std::string kOneFive16 = "a375b1000100f50e" "0100000000000000" "1000000000000000"
                               "0100000000000000" "00000000" "3a300000010000000000010010000000" "01000500";

class ChunkBitmapFileTest : public ::testing::Test {
 protected:
  // Save and Load are given wide paths, while Bytes and Put reach the same file through the
  // testbed helpers, so the expected bytes do not depend on the code under test.
  std::wstring Path(const std::string& name) const { return (dir_.path() / name).wstring(); }
  std::string Bytes(const std::string& name) const { return testbed::ReadAll(dir_.path() / name); }
  void Put(const std::string& name, const std::string& bytes) const { testbed::WriteAll(dir_.path() / name, bytes); }

  testbed::TempDir dir_{"chunk_bitmap_file"};
};

TEST_F(ChunkBitmapFileTest, SavedFilesHaveTheirExactBytes) {
  // The constructor counts bytes but the file stores bits, so 1 here appears as 8 in the size
  // field.
  CChunkBitmap empty(1, false);
  ASSERT_TRUE(empty.Save(Path("empty.bin")));
  EXPECT_EQ(Hex(Bytes("empty.bin")), kEmpty8);

  CChunkBitmap oneFive(2, false);
  oneFive.BitmapSet(1);
  oneFive.BitmapSet(5);
  ASSERT_TRUE(oneFive.Save(Path("15.bin")));
  EXPECT_EQ(Hex(Bytes("15.bin")), kOneFive16);

  // Emptied again, by a flip or by removing a bucket's last index, no empty bucket is written.
  CChunkBitmap flipped(1, false);
  flipped.FlipAll();
  flipped.FlipAll();
  ASSERT_TRUE(flipped.Save(Path("flipped.bin")));
  EXPECT_EQ(Hex(Bytes("flipped.bin")), kEmpty8);
  CChunkBitmap wide((k2To32 + 64) / 8, false);
  wide.BitmapSet(1);
  wide.BitmapSet(5);
  wide.BitmapSet(k2To32 + 3);
  wide.BitmapClear(k2To32 + 3);
  // Bucket 1 is already gone after the single clear, so this removes a range whose bucket is
  // absent and must not bring it back.
  wide.ClearRange(k2To32, k2To32 + 40);
  ASSERT_TRUE(wide.Save(Path("wide.bin")));
  // Hex offsets are twice the byte offsets: 32 to 47 are the size field, replaced by 2^32 + 64 in
  // little-endian order. The rest equals the two-index file, so one bucket is written.
  EXPECT_EQ(Hex(Bytes("wide.bin")), kOneFive16.substr(0, 32) + "4000000001000000" + kOneFive16.substr(48));
}

TEST_F(ChunkBitmapFileTest, LoadGivesBackWhatWasSaved) {
  CChunkBitmap loaded(0, false);
  Put("15.bin", Unhex(kOneFive16));
  ASSERT_TRUE(loaded.Load(Path("15.bin")));
  EXPECT_EQ(loaded.GetSize(), 16);
  EXPECT_EQ(loaded.Count(), 2);
  EXPECT_TRUE(loaded.Get(1));
  EXPECT_TRUE(loaded.Get(5));

  // Three buckets with array, bitset and run containers, across 2^32.
  CChunkBitmap big((2 * k2To32 + 4096) / 8, false);
  big.SetRange(k2To32 - 100000, k2To32 + 100);
  // This sets 6,667 indices in the first 65,536, above the 4,096 that a CRoaring array container
  // holds, so they need a bitset. The range set before covers the end of bucket 0 and the start of
  // bucket 1.
  for (std::int64_t i = 0; i < 20000; i += 3) big.BitmapSet(i);
  big.BitmapSet(2 * k2To32 + 4095);
  ASSERT_TRUE(big.Save(Path("big.bin")));
  // It starts with 8 set bits, so equal counts after the load show that the old content was
  // replaced and not merged.
  CChunkBitmap back(1, true);
  ASSERT_TRUE(back.Load(Path("big.bin")));
  EXPECT_EQ(back.GetSize(), big.GetSize());
  EXPECT_EQ(back.Count(), big.Count());
  for (std::int64_t i : {k2To32 - 100001, k2To32 - 100000, k2To32 - 1, k2To32 + 99, k2To32 + 100, std::int64_t{3},
                         std::int64_t{4}, 2 * k2To32 + 4095})
    EXPECT_EQ(back.Get(i), big.Get(i)) << i;
  ASSERT_TRUE(back.Save(Path("again.bin")));
  EXPECT_EQ(Bytes("again.bin"), Bytes("big.bin"));

  // Short reads are resumed; a read that breaks part-way refuses the file instead of judging a part.
  winsim::FaultyFileSystem faulty;
  // Declared after the file system it refers to, so it is destroyed first. The faults set below
  // are met by the loads that follow in this test.
  winsim::ScopedFileSystem scope(faulty);
  faulty.ShortRead(1, 30, "big.bin");
  ASSERT_TRUE(back.Load(Path("big.bin")));
  EXPECT_EQ(back.Count(), big.Count());
  faulty.FailAfterPartialRead(1, 30, EIO, "big.bin");
  EXPECT_FALSE(back.Load(Path("big.bin")));
  // The bitmap held all of big.bin before this load, so a failed load drops the earlier content
  // too.
  EXPECT_EQ(back.Count(), 0);
}

TEST_F(ChunkBitmapFileTest, CRoaringsCReaderParsesEveryBucket) {
  CChunkBitmap bitmap((3 * k2To32) / 8, false);
  const std::int64_t set[] = {3, k2To32 + 9, 2 * k2To32 + 1, 3 * k2To32 - 1};
  for (std::int64_t i : set) bitmap.BitmapSet(i);
  // Both arguments are 64-bit, which picks the overload taking start and end. The 70,000 indices
  // do not include 2^32 + 9, so the total is 70,004.
  bitmap.SetRange(k2To32 + 100, k2To32 + 70100);
  ASSERT_TRUE(bitmap.Save(Path("three.bin")));
  std::string file = Bytes("three.bin");
  ASSERT_GE(file.size(), 32u);
  std::uint64_t count;
  std::memcpy(&count, file.data() + 24, 8);
  ASSERT_EQ(count, 3u);
  // The first bucket's key follows the 32 header bytes. From here on, `at` must stand on a key at
  // the top of each turn of the loop.
  std::size_t at = 32;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> keys;
  for (std::uint64_t b = 0; b < count; ++b) {
    std::uint32_t key;
    ASSERT_LE(at + 4, file.size());
    std::memcpy(&key, file.data() + at, 4);
    keys.push_back(key);
    at += 4;
    // The safe reader is told how many bytes remain and returns null if the bitmap does not fit in
    // them.
    roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(file.data() + at, file.size() - at);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(roaring_bitmap_is_empty(r));
    total += roaring_bitmap_get_cardinality(r);
    // The last index, 3 * 2^32 - 1, is 2 * 2^32 + 0xFFFFFFFF, so it is the largest value bucket 2
    // can hold.
    if (key == 2) {
      EXPECT_TRUE(roaring_bitmap_contains(r, 0xFFFFFFFFu));
    }
    // The step is the size CRoaring would write for this bitmap. It lands on the next key only if
    // the file used that same form, which the check against the file size after the loop confirms.
    at += roaring_bitmap_portable_size_in_bytes(r);
    roaring_bitmap_free(r);
  }
  EXPECT_EQ(at, file.size());
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(static_cast<std::int64_t>(total), bitmap.Count());
}

TEST_F(ChunkBitmapFileTest, DamagedOrForeignFilesAreRefusedAndLeaveAnEmptyBitmap) {
  const std::string good = Unhex(kOneFive16);
  // Overwrites as many bytes as `hex` describes, so the length stays 56 and only the patched field
  // differs from the good file.
  auto with = [&](std::size_t offset, const std::string& hex) {
    std::string bytes = good;
    bytes.replace(offset, hex.size() / 2, Unhex(hex));
    return bytes;
  };
  struct Case {
    std::string what;
    std::string bytes;
  };
  // Only the first 24 bytes of this are used below. Each such case then appends its own bucket
  // count, key and bitmap.
  const std::string wide = with(16, "0000000001000000");
  // Each case departs from a file that loads, so a refusal comes from the change named in it. With
  // the size patched to 5, for instance, held index 5 is no longer below the size.
  std::vector<Case> cases = {
      {"24-byte header only", good.substr(0, 24)},
      {"bad magic", with(0, "a475b100")},
      {"bad tag", with(4, "0200f50e")},
      {"version 2", with(8, "02")},
      {"negative size", with(16, "ffffffffffffffff")},
      {"an index at the size", with(16, "05")},
      {"a bucket count past the buckets", with(24, "02")},
      {"a bucket key cut short", good.substr(0, 32) + "0000"},
      // One bucket whose size when written again (16 bytes more) is not what it takes, then a
      // second bucket the file does not hold: a reader that advances by the rewritten size runs off.
      {"a second bucket after a run-format bucket",
       good.substr(0, 24) + Unhex("0200000000000000" "00000000" "3b300000" "00" "00000000" "0700")},
      // The library's reader takes these; iteration, count and membership of what it made disagree
      // (a size of 2^32 keeps every index inside it).
      {"an array out of order", with(52, "05000100")},
      {"an array with an index twice", with(52, "05000500")},
      {"overlapping runs", wide.substr(0, 24) + Unhex("0100000000000000" "00000000" "3b300000" "01" "0000" "0900"
                                                      "0200" "00000500" "03000100")},
      {"a run past 65,535", wide.substr(0, 24) + Unhex("0100000000000000" "00000000" "3b300000" "01" "0000" "0900"
                                                       "0100" "fdff0900")},
      {"a bitset whose count is not its bits",
       wide.substr(0, 24) + Unhex("0100000000000000" "00000000" "3a300000" "01000000" "00000010" "10000000") +
           std::string(8192, '\xff')},
  };
  // Together with the header-only case, these two loops try each length from 24 to 55 bytes, one
  // short of the whole file.
  for (std::size_t n = 25; n <= 36; ++n) cases.push_back({"prefix of " + std::to_string(n), good.substr(0, n)});
  for (std::size_t n = 37; n < good.size(); ++n) cases.push_back({"cut at " + std::to_string(n), good.substr(0, n)});
  for (const auto& c : cases) {
    Put("bad.bin", c.bytes);
    // All 32 bits start set, so a size and count of 0 can only come from the failed load.
    CChunkBitmap bitmap(4, true);
    EXPECT_FALSE(bitmap.Load(Path("bad.bin"))) << c.what;
    EXPECT_EQ(bitmap.GetSize(), 0) << c.what;
    EXPECT_EQ(bitmap.Count(), 0) << c.what;
  }
  CChunkBitmap missing(1, true);
  EXPECT_FALSE(missing.Load(Path("absent.bin")));
  EXPECT_EQ(missing.GetSize(), 0);

  // The run-format bucket alone is valid: CRoaring's readers take it.
  Put("run.bin", good.substr(0, 24) + Unhex("0100000000000000" "00000000" "3b300000" "00" "00000000" "0700"));
  CChunkBitmap run(0, false);
  ASSERT_TRUE(run.Load(Path("run.bin")));
  EXPECT_EQ(run.Count(), 1);
  EXPECT_TRUE(run.Get(7));
}

TEST_F(ChunkBitmapFileTest, SaveReportsAFileThatCannotBeWrittenWhole) {
  CChunkBitmap bitmap(2, true);
  winsim::FaultyFileSystem faulty;
  winsim::ScopedFileSystem scope(faulty);
  faulty.Fail(winsim::FileCall::open, 1, EACCES);
  EXPECT_FALSE(bitmap.Save(Path("a.bin")));
  faulty.Fail(winsim::FileCall::write, 1, ENOSPC);
  EXPECT_FALSE(bitmap.Save(Path("a.bin")));
  // Ten bytes get written before the second write fails, which leaves a file shorter than its 32
  // header bytes.
  faulty.ShortWrite(winsim::FileCall::write, 1, 10);
  faulty.Fail(winsim::FileCall::write, 2, ENOSPC);
  EXPECT_FALSE(bitmap.Save(Path("a.bin")));
  CChunkBitmap back(0, false);
  EXPECT_FALSE(back.Load(Path("a.bin")));  // the partial file
  // With the faults used up, the same bitmap saves over the partial file, so the failed attempts
  // did not damage it.
  EXPECT_TRUE(bitmap.Save(Path("a.bin")));
  EXPECT_TRUE(back.Load(Path("a.bin")));
  EXPECT_EQ(back.Count(), 16);
}

}  // namespace
