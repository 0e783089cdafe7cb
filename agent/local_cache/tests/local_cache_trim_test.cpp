// Trimming: the target size over the space the machine profile gives the cache folder, the decisions
// on the manual clock, and a real store (librerid.so) with back-dated chunks trimmed to its target.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "agent/local_cache/tests/local_cache_test_support.h"
#include "agent/local_cache/local_cache_trim.h"
#include "testbed/files/whole_file.h"
#include "verification_test_support.h"
#include "winsim/clock/clock.h"

namespace {

namespace fs = std::filesystem;
using lc_test::VerificationTest;

// One GiB, 1073741824 bytes. The table below counts in this unit, and so does
// LOCAL_CACHE_LIMIT_GB: 10.5 means 11274289152 bytes.
constexpr std::uint64_t G = std::uint64_t{1} << 30;

using lc_test::RealLibrary;

// Adds a machine profile to the verification fixture, so that a test decides how much room the
// cache folder appears to have.
class TrimTest : public VerificationTest {
 protected:
  // The profile gives "D:\lc" this capacity and available space (or fails with `error`).
  void Space(std::uint64_t capacity, std::uint64_t available, int error = 0) {
    // An error replaces the two sizes, so the space query fails instead of giving numbers. The
    // backslashes are escaped twice, for C++ and for JSON; the parsed key is D:\lc.
    const std::string entry = error != 0 ? "{\"error\": " + std::to_string(error) + "}"
                                         : "{\"capacity\": " + std::to_string(capacity) +
                                               ", \"available\": " + std::to_string(available) + "}";
    testbed::WriteAll(Folder() / "machine_profile.json", "{\"storage\": {\"folder_space\": {\"D:\\\\lc\": " + entry + "}}}");
  }
  void TearDown() override {
    // The profile lies in the tests' folder, so it is removed to keep its numbers out of later
    // tests.
    fs::remove(Folder() / "machine_profile.json");
    VerificationTest::TearDown();
  }
};

// The space-based limit is the capacity less the data that is not cache, less the free space to
// keep. In the first row other data takes 1000 - 400 - 100 = 500 G and 15 % of 1000 G stays free,
// which leaves 350 G, or 375809638400 bytes. The target is 95 % of the limit, 357019156480 bytes.
TEST_F(TrimTest, TargetSizeTable) {
  // The free-space percentage is held between 5 and 95. With 900 G available and a cache of 100 G
  // there is no other data, so 99 acts as 95 and leaves 50 G, and 0 acts as 5 and leaves 950 G.
  // With 950 G available the other data would be -50 G, which is refused as invalid and gives no
  // target.
  struct {
    const char* name;
    std::uint64_t capacity, available, cache;
    std::string settings;
    std::optional<std::uint64_t> target;
    const char* line;
  } cases[] = {
      {"default 15 %", 1000 * G, 400 * G, 100 * G, "", 350 * G * 95 / 100,
       "free space-based limit = 375809638400."},
      {"non-cache data below 0", 1000 * G, 950 * G, 100 * G, "", std::nullopt,
       "ERROR: Invalid space info: capacity= 1073741824000, available= 1020054732800, LocalCache size= 107374182400"},
      {"99 % acts as 95", 1000 * G, 900 * G, 100 * G, "LOCAL_CACHE_MIN_FREE_SPACE_PERCENTAGE=99\r\n", 50 * G * 95 / 100,
       "free space-based limit = 53687091200."},
      {"0 % acts as 5", 1000 * G, 900 * G, 100 * G, "LOCAL_CACHE_MIN_FREE_SPACE_PERCENTAGE=0\r\n", 950 * G * 95 / 100,
       "free space-based limit = 1020054732800."},
      {"a smaller explicit limit wins", 1000 * G, 400 * G, 100 * G, "LOCAL_CACHE_LIMIT_GB=10.5\r\n",
       static_cast<std::uint64_t>(10.5 * G) * 95 / 100, "explict limit= 11274289152,"},
      {"no free space left over", 1000 * G, 0, 100 * G, "", 0, "free space-based limit = 0."},
      {"a negative limit is the default", 1000 * G, 400 * G, 100 * G, "LOCAL_CACHE_LIMIT_GB=-5\r\n",
       350 * G * 95 / 100, "explict limit= 1073741824000000000,"},
      {"NaN is the default", 1000 * G, 400 * G, 100 * G, "LOCAL_CACHE_LIMIT_GB=nan\r\n", 350 * G * 95 / 100,
       "explict limit= 1073741824000000000,"},
      {"a huge limit saturates", 1000 * G, 400 * G, 100 * G, "LOCAL_CACHE_LIMIT_GB=1e30\r\n", 350 * G * 95 / 100,
       "explict limit= 18446744073709551615,"},
  };
  // The smaller of the two limits wins. With nothing available, other data takes 900 G and 1000 -
  // 900 - 150 is below zero, so the limit stops at 0 and so does the target. A negative or NaN
  // explicit limit becomes the default of 10^9 GiB, and 1e30 is capped at the largest 64-bit
  // value; in these rows the 350 G limit decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space(c.capacity, c.available);
    CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + c.settings);
    // The log is not emptied between rows, so only the text after this mark belongs to the row.
    const std::size_t mark = LogText().size();
    EXPECT_EQ(LocalCache::ComputeTrimTargetSize(config, c.cache), c.target);
    EXPECT_NE(LogText().substr(mark).find(c.line), std::string::npos) << LogText().substr(mark);
  }
  // A failed space query gives no target at all, which callers must keep apart from a target of 0.
  Space(0, 0, 21);
  CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n");
  EXPECT_EQ(LocalCache::ComputeTrimTargetSize(config, 0), std::nullopt);
  EXPECT_NE(VerifyLogText().find("CRITICAL: Cannot get space info for D:\\lc Error: "), std::string::npos)
      << VerifyLogText();
}

// Seconds since 1970 of a fixed day, for the manual clock.
constexpr std::int64_t kNow = 1798675200;  // 2027-01-01 00:00:00 UTC

// Runs TrimLocalCache once per row against a fresh store. A skip counts as success and returns
// true; only the simulated failure and the failing library return false.
TEST_F(TrimTest, DecisionTable) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  // With rerid_trim taken out of the table, opening, writing and rescanning still work and just
  // the trim itself fails.
  ReridApi withoutTrim = RealLibrary();
  withoutTrim.trim = nullptr;
  // The time limits are tested at their edges. 23 hours after the last trim is too soon, while
  // exactly 24 is enough. A verification 200 hours old exceeds the minimum age of 168 hours, so
  // nothing is trimmed on its word. A maximum of 7 days equals 168 hours, is therefore not greater
  // than the minimum, and is dropped.
  struct {
    const char* name;
    std::string settings;
    std::int64_t verifiedAgo;
    bool failingLibrary;
    bool result, trimmed;
    const char* line;
    std::string minimumAgeAfter;
    std::string trimArgs;  // min age, max age of the store call
  } cases[] = {
      {"trimmed 23 h ago", "LOCAL_CACHE_LAST_TRIMMING_TIME=" + std::to_string(kNow - 23 * 3600) + "\r\n", 3600, false,
       true, false, "Skip LocalCache trimming because last trimming has been less than 24 hours ago (23 hours).", "168", ""},
      {"trimmed 24 h ago", "LOCAL_CACHE_LAST_TRIMMING_TIME=" + std::to_string(kNow - 24 * 3600) + "\r\n", 3600, false,
       true, true, "LocalCache trimming finished successfully. Reached size = ", "168", "604800, 0"},
      {"verified 200 h ago", "LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS=168\r\n", 200 * 3600, false, true, false,
       "Skip LocalCache trimming because last verification has been more than 168 hours ago (200 hours).", "168", ""},
      {"minimum 10 rewritten", "LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS=10\r\n", 3600, false, true, true,
       "WARN: WARNING: Invalid value 10 given for LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS, defaulting to 168 hours (7 Days)",
       "168", "604800, 0"},
      {"minimum 12 kept", "LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS=12\r\n", 3600, false, true, true,
       "minimum data age is 12 hours", "12", "43200, 0"},
      {"minimum 8760 kept", "LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS=8760\r\n", 3600, false, true, true,
       "minimum data age is 8760 hours", "8760", "31536000, 0"},
      {"maximum 7 days with minimum 168", "LOCAL_CACHE_TRIMMING_MAXIMUM_AGE_DAYS=7\r\n", 3600, false, true, true,
       "Invalid LOCAL_CACHE_TRIMMING_MAXIMUM_AGE_DAYS setting. Expected value greater than 7.", "168", "604800, 0"},
      {"maximum 30 days", "LOCAL_CACHE_TRIMMING_MAXIMUM_AGE_DAYS=30\r\nLOCAL_CACHE_LIMIT_GB=1000\r\n", 3600, false, true,
       true, "LocalCache target size is not reached but maximum age setting is set.", "168", "604800, 2592000"},
      {"debug fail", "LOCAL_CACHE_DEBUG_FAIL=trim\r\n", 3600, false, false, false,
       "DEBUG: Local Cache trimming failed - LOCAL_CACHE_DEBUG_FAIL = trim.", "168", ""},
      {"the store's trim fails", "", 3600, true, false, false, "ERROR: LocalCache trimming failed.", "168", ""},
  };
  // Frozen at kNow for all rows, so a last trimming time written by the code must equal kNow to
  // the second.
  winsim::ManualClock clock(std::chrono::system_clock::from_time_t(kNow));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row closed its store at the end of the loop body, so the folder can go and each
    // row starts with an empty store.
    fs::remove_all(DriveD() / "lc");
    Space(1000 * G, 400 * G);
    // The default is added only when the row does not set the key itself, so the file does not
    // hold it twice.
    const std::string minimum = c.settings.find("MINIMUM_AGE") == std::string::npos ? "LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS=168\r\n" : "";
    // 0.000001 GiB is 1073 bytes and the target 1019. The single 4096-byte block written below has
    // 2048 random bytes that do not compress, so the store is over its target. The row with a
    // limit of 1000 GiB is far under it and is trimmed on its maximum age alone.
    const std::string limit = c.settings.find("LIMIT_GB") == std::string::npos ? "LOCAL_CACHE_LIMIT_GB=0.000001\r\n" : "";
    CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + minimum + limit + c.settings);
    // Kept to prove below that a skipped or failed trim leaves the time as it was.
    const std::string lastTrim = config.GetValue("LOCAL_CACHE_LAST_TRIMMING_TIME");
    lc_test::RecordingRerid& library = Record(c.failingLibrary ? withoutTrim : RealLibrary());
    // With a batch size of 1 the first Write already goes to the library.
    auto cache = OpenStore(config, "D:\\lc", 1);
    ASSERT_NE(cache, nullptr) << LogText();
    const std::vector<std::uint8_t> block = lc_test::BlockOf(1, 4096);
    ASSERT_TRUE(cache->Write(lc_test::KeyOf(1), block.data(), 4096));
    ASSERT_TRUE(cache->Flush());
    rezeze::LocalCacheVerificationStats stats;
    stats.lastSuccessfulVerificationTime = kNow - c.verifiedAgo;
    const std::size_t mark = LogText().size();
    EXPECT_EQ(LocalCache::TrimLocalCache(config, cache.get(), stats), c.result);
    const std::string lines = LogText().substr(mark);
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    const std::vector<lc_test::ReridCall> trims = library.CallsOf("rerid_trim");
    EXPECT_EQ(trims.size(), c.trimmed ? 1u : 0u);
    if (c.trimmed && trims.size() == 1) {
      // Both ages reach the store in seconds: 168 hours are 604800, 12 hours 43200, 30 days
      // 2592000. A maximum of 0 stands for no maximum.
      EXPECT_EQ(trims[0].args[2] + ", " + trims[0].args[3], c.trimArgs);
      // One trim comes with one rescan, so that the store's size is counted anew for it.
      EXPECT_EQ(library.CallsOf("rerid_rescan").size(), 1u);
    }
    // Reading the file again shows that the values were saved and not just changed in memory; the
    // invalid minimum of 10 must now be 168 on disk.
    config.Load();
    EXPECT_EQ(config.GetValue("LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS"), c.minimumAgeAfter);
    EXPECT_EQ(config.GetValue("LOCAL_CACHE_LAST_TRIMMING_TIME"), c.trimmed ? std::to_string(kNow) : lastTrim);
    cache.reset();
  }
}

// Each of these cases returns true, as there was nothing to do, and differs from the others only
// in the line it logs.
TEST_F(TrimTest, SkipsThatChangeNothing) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  rezeze::LocalCacheVerificationStats stats;
  LocalCache::LocalCacheNull off;
  struct {
    std::string settings;
    // Not owned: it points to the cache object above or is null, and both count as a cache that
    // could not be opened once a path is set.
    LocalCache::ILocalCache* cache;
    bool withStats;
    const char* line;
  } cases[] = {
      {"", &off, true, "LocalCache is disabled, skip trimming."},
      {"LOCAL_CACHE_PATH=D:\\lc\r\n", &off, true, "WARN: Unable to open Local Cache, trimming skipped."},
      {"LOCAL_CACHE_PATH=D:\\lc\r\n", nullptr, true, "WARN: Unable to open Local Cache, trimming skipped."},
  };
  for (const auto& c : cases) {
    CConfigFile& config = Config(c.settings);
    lc_test::ClearRecordedEvents();
    const std::size_t mark = LogText().size();
    EXPECT_TRUE(LocalCache::TrimLocalCache(config, c.cache, stats));
    EXPECT_NE(LogText().substr(mark).find(c.line), std::string::npos) << LogText().substr(mark);
    // A cache that is switched off is no problem to report, so its row is not checked for an
    // event. The other two rows must record exactly one.
    if (c.settings.empty()) continue;
    const std::vector<lc_test::Event> events = lc_test::RecordedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 316u);
  }
  CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\n");
  Record(RealLibrary());
  auto cache = OpenStore(config, "D:\\lc", 1);
  ASSERT_NE(cache, nullptr);
  // These rows use a store that did open, so the reason to skip has to come from the settings or
  // from the absent statistics.
  const std::pair<std::string, const char*> more[] = {
      {"LOCAL_CACHE_VERIFY_ENABLED=false\r\n", "Skip LocalCache trimming because verification is disabled."},
      {"LOCAL_CACHE_TRIMMING_ENABLED=false\r\n", "LocalCache trimming is disabled."},
      {"", "Empty LocalCache verification stats, skip trimming."},
  };
  for (const auto& [settings, line] : more) {
    CConfigFile& again = Config("LOCAL_CACHE_PATH=D:\\lc\r\n" + settings);
    const std::size_t mark = LogText().size();
    // The explicit conversion gives both branches of the conditional one type; without it the
    // expression would not compile.
    EXPECT_TRUE(LocalCache::TrimLocalCache(again, cache.get(), settings.empty() ? std::nullopt
                                                                                 : LocalCache::OptionalVerificationStats(stats)));
    EXPECT_NE(LogText().substr(mark).find(line), std::string::npos) << LogText().substr(mark);
  }
}

// The test's own measure of the store, to compare with what GetSize reports. Symbolic links are
// left out because is_regular_file follows them and would count the target's bytes for the link.
std::uint64_t RegularFileBytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  return total;
}

// Keys 0 to 7, 8 to 15 and 16 to 23 go into three chunks, the first two are made old, and the
// limit is set so that the oldest has to go.
TEST_F(TrimTest, ARealStoreIsTrimmedToItsTargetOldestFirst) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  Space(1000 * G, 400 * G);
  CConfigFile& config = Config("LOCAL_CACHE_PATH=D:\\lc\r\nLOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS=168\r\n");
  lc_test::RecordingRerid& library = Record(RealLibrary());
  // The batch size equals the blocks per chunk, so a round's eighth Write sends its records
  // together.
  auto cache = OpenStore(config, "D:\\lc", 8);
  ASSERT_NE(cache, nullptr) << LogText();
  // Three sealed chunks of 8 blocks each (a verification start seals the current chunk).
  for (std::uint32_t batch = 0; batch < 3; ++batch) {
    for (std::uint32_t n = batch * 8; n < batch * 8 + 8; ++n) {
      const std::vector<std::uint8_t> block = lc_test::BlockOf(n);
      ASSERT_TRUE(cache->Write(lc_test::KeyOf(n), block.data(), 65536));
    }
    ASSERT_TRUE(cache->Flush());
    ASSERT_TRUE(cache->StartVerification(16));
    ASSERT_TRUE(cache->StopVerification());
  }
  std::vector<fs::path> chunks;
  for (const auto& e : fs::directory_iterator(DriveD() / "lc" / (std::string("w.") + kSystemId) / "1"))
    if (fs::exists(e.path() / "blockdata.rerid")) chunks.push_back(e.path());
  // Chunk folders are named by number and are compared as numbers; as text, "10" would come before
  // "9" and the order of age would be lost.
  std::sort(chunks.begin(), chunks.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoull(a.filename().string()) < std::stoull(b.filename().string());
  });
  ASSERT_GE(chunks.size(), 3u);
  // The two oldest chunks were written 200 and 190 hours ago; the rest are new.
  for (std::size_t i = 0; i < 2; ++i) {
    // Index 0 gives 200 hours and index 1 gives 190. Both are beyond the minimum age of 168 hours,
    // so the trim may remove either; the newer chunks are protected by their age.
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(200 - 10 * i);
    const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    // utimensat takes the access time first and the modification time second; both are set to the
    // same second.
    timespec times[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (chunks[i] / "blockdata.rerid").c_str(), times, 0), 0);
  }
  const std::optional<std::uint64_t> before = cache->GetSize();
  ASSERT_TRUE(before);
  // A limit just below the current size: removing the oldest chunk reaches it.
  const double limitGib = static_cast<double>(*before - 1) * 100 / 95 / G;
  // Dividing by 95 % undoes the share that the target takes of the limit. A size of 950001 bytes
  // gives a limit of 1000000, and 95 % of that is 950000, just under the size.
  config.SetValue("LOCAL_CACHE_LIMIT_GB", std::to_string(limitGib));
  rezeze::LocalCacheVerificationStats stats;
  // A minute ago, well inside the minimum age, so the verification is recent enough to trim on.
  stats.lastSuccessfulVerificationTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 60;
  library.Clear();
  ASSERT_TRUE(LocalCache::TrimLocalCache(config, cache.get(), stats)) << LogText();
  ASSERT_EQ(library.CallsOf("rerid_trim").size(), 1u);
  // The target is taken from the recorded call, so the result is held against the number the
  // library was really given.
  const std::uint64_t target = std::stoull(library.CallsOf("rerid_trim")[0].args[1]);
  const std::optional<std::uint64_t> after = cache->GetSize();
  ASSERT_TRUE(after);
  EXPECT_LE(*after, target);
  // The reported size must agree with the files on disk after chunks were removed.
  EXPECT_EQ(*after, RegularFileBytes(DriveD() / "lc"));
  EXPECT_NE(LogText().find("LocalCache trimming finished successfully. Reached size = " + std::to_string(*after) + "."),
            std::string::npos)
      << LogText();
  // The two ends of the age order are checked: the oldest chunk must have lost its data file and
  // the newest must still have it.
  EXPECT_FALSE(fs::exists(chunks[0] / "blockdata.rerid"));
  EXPECT_TRUE(fs::exists(chunks.back() / "blockdata.rerid"));
  // Key 0 was in the first round and key 23 in the last, so the lookup must agree with what
  // happened to the files.
  const std::optional<LocalCache::KeySet> kept = cache->Read({lc_test::KeyOf(0), lc_test::KeyOf(23)});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, LocalCache::KeySet({lc_test::KeyOf(23)}));
}

}  // namespace
