// The cache kinds and the error modes on the real librerid.so, behind a recording layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/local_cache/local_cache.h"
#include "agent/local_cache/local_cache_errors.h"
#include "local_cache_test_support.h"

namespace {

using lc_test::KeyOf;
using lc_test::LocalCacheTest;

using lc_test::RealLibrary;

using CacheKindsTest = LocalCacheTest;

// The batch size of 16 drives this test. Records wait in memory until a batch is full, and the
// recorder in front of the library shows when they leave.
TEST_F(CacheKindsTest, WritesReachTheStoreInBatchesAndADestroyedCacheDropsWhatIsPending) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  CConfigFile& config = Config("");
  lc_test::RecordingRerid& library = Record(RealLibrary());
  auto cache = OpenStore(config, "D:\\lc", 16);
  ASSERT_NE(cache, nullptr) << LogText();
  library.Clear();

  const std::vector<std::uint8_t> block = lc_test::BlockOf(1);
  // Fifteen records stay under the batch size, so Write succeeds fifteen times without a
  // rerid_write_batch call.
  for (std::uint32_t n = 0; n < 15; ++n) ASSERT_TRUE(cache->Write(KeyOf(n), block.data(), 65536));
  EXPECT_TRUE(library.CallsOf("rerid_write_batch").empty());
  ASSERT_TRUE(cache->Write(KeyOf(15), block.data(), 65536));  // the 16th sends the batch
  ASSERT_EQ(library.CallsOf("rerid_write_batch").size(), 1u);
  EXPECT_EQ(library.CallsOf("rerid_write_batch")[0].args[4], "16");
  EXPECT_FALSE(library.CallsOf("rerid_write_batch")[0].failed);

  library.Clear();
  ASSERT_TRUE(cache->Flush());  // nothing pending: a batch of 0, then the flush
  const std::vector<lc_test::ReridCall> flush = library.Calls();
  ASSERT_EQ(flush.size(), 2u);
  EXPECT_EQ(flush[0].Text(), "rerid_write_batch(ptr, null, null, null, 0, 3, 0, 0)");
  EXPECT_EQ(flush[1].Text(), "rerid_flush(ptr)");

  std::vector<LocalCache::BlockKey> asked;
  for (std::uint32_t n = 0; n < 20; ++n) asked.push_back(KeyOf(n));
  // Keys 0 to 15 went out with the batch and 16 to 19 were not written. A lookup of 20 keys
  // therefore succeeds with 16 hits, since an unknown key is left out of the set and is not an
  // error.
  const std::optional<LocalCache::KeySet> found = cache->Read(asked);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 16u);
  EXPECT_EQ(found->count(KeyOf(15)), 1u);
  EXPECT_EQ(found->count(KeyOf(16)), 0u);

  // Three records are far below 16, so they are still pending when the cache is destroyed.
  for (std::uint32_t n = 100; n < 103; ++n) ASSERT_TRUE(cache->Write(KeyOf(n), block.data(), 4096));
  library.Clear();
  cache.reset();
  // No rerid_write_batch comes before the close: destruction does not flush. A caller that needs
  // its last records must call Flush first.
  EXPECT_EQ(library.Names(), (std::vector<std::string>{"rerid_close", "rerid_cancel_remote_connection"}));
  EXPECT_EQ(library.Calls()[1].args[0], "\"D:\\lc\"");
  EXPECT_NE(LogText().find("Closing Rerid database\r\n"), std::string::npos);

  // The three records were not written.
  cache = OpenStore(config, "D:\\lc", 16);
  ASSERT_NE(cache, nullptr);
  const std::optional<LocalCache::KeySet> after = cache->Read({KeyOf(15), KeyOf(100), KeyOf(101), KeyOf(102)});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, LocalCache::KeySet({KeyOf(15)}));
  EXPECT_TRUE(cache->Close());
  // Write alone may still accept one record into the pending batch, so the pair is tested: it is
  // enough that either call refuses.
  EXPECT_FALSE(cache->Write(KeyOf(200), block.data(), 1) && cache->Flush());  // closed: nothing reaches the library
}

TEST_F(CacheKindsTest, AMissingLibraryOrFunctionFailsThatOperationWithAClearError) {
  // The mode decides the hundred of the event id checked below, here the 300s.
  CConfigFile& config = Config("LOCAL_CACHE_MODE=continue_with_warning\r\n");
  const ReridApi missing = LoadReridApi((Folder() / "librerid.so").string());
  ASSERT_FALSE(missing.loadError.empty());
  SetReridApiForTesting(&missing);
  EXPECT_EQ(OpenStore(config, "D:\\lc", 16), nullptr);
  EXPECT_NE(LogText().find("rerid_keyring_create is not available: cannot load "), std::string::npos) << LogText();
  EXPECT_NE(ConnectLocalCacheNetworkPath("D:\\lc", std::nullopt, std::nullopt), std::nullopt);

  ReridApi withoutWrites = RealLibrary();
  // A copy of the real table with one function taken out: opening the store does not need it, so
  // the failure shows up later, at the first batch.
  withoutWrites.write_batch = nullptr;
  SetReridApiForTesting(&withoutWrites);
  auto cache = OpenStore(config, "D:\\lc", 16);
  ASSERT_NE(cache, nullptr) << LogText();
  const std::vector<std::uint8_t> block = lc_test::BlockOf(2, 100);
  // Flush fails although nothing was written, because it sends a batch of 0 records before
  // rerid_flush.
  EXPECT_FALSE(cache->Flush());
  EXPECT_NE(LogText().find("rerid_write_batch is not available: librerid.so does not export it"), std::string::npos);
  // Exactly one id: the failed open with the missing library recorded no event of its own.
  EXPECT_EQ(lc_test::RecordedEventIds(), std::vector<unsigned>{314});
  EXPECT_TRUE(cache->GetSize().has_value());  // the other operations still work
  // The store is closed while its table is still installed. The table is a local variable, so the
  // pointer to it must be cleared before the test returns.
  cache.reset();
  SetReridApiForTesting(nullptr);
}

// The mode picks the hundred and the second argument is added to it: 9 gives 509 for the two error
// modes, 309 for a warning and 109 for ignore. Modes are compared with their case, so
// "Fail_Backup" is unknown: it gets the 500s but does not fail the operation.
TEST_F(CacheKindsTest, EventIdsAndOutcomeFollowTheMode) {
  const struct {
    const char* mode;
    unsigned event;
    bool fails;
    const char* line;
  } cases[] = {
      {"fail_backup", 509, true, "   ERROR: message\r\n"},
      {"continue_with_error", 509, false, "   ERROR: message\r\n"},
      {"continue_with_warning", 309, false, "    WARN: message\r\n"},
      {"continue_and_ignore", 109, false, "    INFO: message\r\n"},
      {"Fail_Backup", 509, false, "    WARN: Unknown local cache mode: Fail_Backup\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(LocalCacheEventId(c.mode, 9), c.event);
    // The log grows over the rows and the first two rows expect the same line, so the count must
    // rise by one; a plain search would find the earlier row's line.
    const std::size_t before = Count(LogText(), c.line);
    EXPECT_EQ(LogByLocalCacheModeAndFail(c.mode, L"message"), c.fails);
    EXPECT_EQ(Count(LogText(), c.line), before + 1) << LogText();
  }
  EXPECT_EQ(Count(LogText(), ": message\r\n"), 4u);  // the unknown mode does not log the message
}

// Read and GetWritersNumber answer with no value, while the size and trim calls answer 0. Code
// that uses this cache must tell "no answer" from "no keys found".
TEST(LocalCacheNullTest, StoresNothingAndAnswersAsAnEmptyCache) {
  LocalCache::LocalCacheNull null;
  const std::uint8_t byte = 1;
  EXPECT_TRUE(null.Write(KeyOf(1), &byte, 1));
  EXPECT_TRUE(null.Flush());
  EXPECT_EQ(null.Read({KeyOf(1)}), std::nullopt);
  EXPECT_EQ(null.GetWritersNumber(), std::nullopt);
  EXPECT_EQ(null.GetSize(), 0u);
  EXPECT_EQ(null.RescanAndTrim(1, 2, 3), 0u);
  EXPECT_EQ(null.StopVerificationAndCompact(5), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_FALSE(null.IsEnabled());
  EXPECT_TRUE(null.Close());
}

}  // namespace
