// The block send's change decision with a real hash control file and the real local cache (the
// rerid library behind it) and the appliance stand-in over TLS: an equal stored digest sends nothing
// but still fills the cache and clears the block's bit; a zero digest and a changed one are sent.
#include <blake3.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>

#include "agent/local_cache/tests/local_cache_test_support.h"
#include "agent/volume_model/control_files/binary_file.h"
#include "protocol/buffers/buffer_manager.h"
#include "testbed/files/whole_file.h"

namespace {

constexpr char kVolume[] = "sys_c";

// Hashes as HashFileOwner::IsBlockChanged does, so records written with it compare equal to the
// digests taken during the send.
BlockDigest Digest(const std::vector<std::uint8_t>& block) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, block.data(), block.size());
  BlockDigest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

using lc_test::RealLibrary;

// The owner side of a volume pass over a hash file and a local cache.
class HashFileOwner : public BufferOwnerBase {
 public:
  // Keeps references only: the hash file and the cache must outlive the owner.
  HashFileOwner(CHashFile& hashes, LocalCache::ILocalCache& cache) : hashes_(hashes), cache_(cache) {}

  void AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) override {
    buffer->m_blockNumber = block;
    // This link leads the buffer back to the owner's callbacks, so a buffer must be attached
    // before sendData.
    buffer->transmitter = this;
    std::lock_guard<std::mutex> hold(mutex_);
    // The pending set plays the part of the pass's bitmap: a block enters it here and leaves it in
    // MarkBlockSent.
    pending_.insert(block);
  }
  // Answers with failure, so a send that fell back to a reread would show up in the test's result
  // check.
  std::int32_t RereadAndSendBlock(AsyncOverLapped*, bool) override { return 1; }
  bool IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length,
                      BlockDigest& digest) override {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, length);
    // The digest is handed out whether or not the block changed, because the cache write and the
    // hash queue use it as well.
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return !hashes_.MatchesRecord(block, digest.data());
  }
  bool HasLocalCache() const override { return true; }
  bool WriteLocalCache(const BlockDigest& digest, const unsigned char* data, std::uint32_t length) override {
    // The cache is keyed by content, not by block number: equal blocks share a key.
    return cache_.Write(LocalCache::BlockKey(digest), data, length);
  }
  // Turns the queue's true into 0 for success. The `full` answer is dropped, as the test flushes
  // the queue itself once all blocks are through.
  std::int32_t QueueHash(AsyncOverLapped*, std::int64_t block, const BlockDigest& digest) override {
    bool full = false;
    return hashes_.QueueRecord(block, CHash::From(digest.data()), full) ? 0 : 1;
  }
  void MarkBlockSent(std::int64_t block) override {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.erase(block);
  }
  std::string VolumeName() const override { return kVolume; }

  std::set<std::int64_t> Pending() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pending_;
  }

 private:
  CHashFile& hashes_;
  LocalCache::ILocalCache& cache_;
  std::mutex mutex_;
  std::set<std::int64_t> pending_;
};

using SendDecisionTest = lc_test::LocalCacheTest;

TEST_F(SendDecisionTest, EqualDigestsStayHomeButReachTheCache) {
  ASSERT_TRUE(RealLibrary().loadError.empty()) << RealLibrary().loadError;
  CConfigFile& config = Config("NUM_CONNECTIONS=1");
  Record(RealLibrary());
  auto cache = OpenStore(config, "D:\\lc", 1);
  ASSERT_NE(cache, nullptr) << LogText();
  StartAppliance();

  // Four different contents. `before` is never sent; it is only the older content whose digest
  // block 2 has on record.
  const std::vector<std::uint8_t> same = lc_test::BlockOf(1), zeroed = lc_test::BlockOf(2),
                                  changed = lc_test::BlockOf(3), before = lc_test::BlockOf(4);
  const auto hashPath = Folder() / "sys_c_hash.bin";
  // Four records of 32 zero bytes, one digest each, so that every block of the test has a record
  // to compare with.
  testbed::WriteAll(hashPath, std::string(4 * 32, '\0'));
  CHashFile hashes;
  ASSERT_TRUE(OpenControlFileViews(hashes, kViewScratchHashWrite, hashPath.wstring()));
  // Block 0 gets the digest of the very bytes it will send, which makes it the one block that
  // stays home.
  ASSERT_TRUE(hashes.WriteRecord(0, CHash::From(Digest(same).data())));
  ASSERT_TRUE(hashes.WriteRecord(2, CHash::From(Digest(before).data())));  // block 1 stays zero

  BufferManager pool;
  TransferSettings settings;
  settings.host = "localhost";
  settings.port = appliance_->AgentPort();
  ASSERT_TRUE(pool.Connect(settings));
  HashFileOwner owner(hashes, *cache);
  const std::vector<std::uint8_t>* blocks[] = {&same, &zeroed, &changed};
  // One block for each outcome: 0 has an equal record, 1 a zero record and 2 a different one.
  for (std::int64_t block = 0; block < 3; ++block) {
    AsyncOverLapped* buffer = pool.GetBuffer();
    std::memcpy(buffer->area(), blocks[block]->data(), 65536);
    buffer->m_length = 65536;
    buffer->m_offset = block * 65536;
    buffer->dataRequest.volumeId = kVolume;
    owner.AttachBuffer(buffer, block);
    // The result is 0 for the skipped block too; only the appliance's counts below tell the two
    // outcomes apart.
    EXPECT_EQ(buffer->sendData(), 0) << block;
    pool.PutBuffer(buffer);
  }
  // Block 0 must have left the set as well, or a later pass would take it up again.
  EXPECT_TRUE(owner.Pending().empty());
  EXPECT_EQ(owner.GetState(), 0) << owner.GetError();
  // Puts are counted by byte offset: block 1 is at 65536 and block 2 at 131072.
  EXPECT_EQ(appliance_->PutCount(kVolume, 0), 0);
  EXPECT_EQ(appliance_->PutCount(kVolume, 65536), 1);
  EXPECT_EQ(appliance_->PutCount(kVolume, 2 * 65536), 1);
  // The sent blocks' digests wait in the hash queue for the pass's flush.
  ASSERT_TRUE(hashes.BeginFlush());
  // The second half of the flush begun above; the records are compared only after it.
  ASSERT_TRUE(hashes.CompleteFlush(nullptr, nullptr));
  EXPECT_TRUE(hashes.MatchesRecord(1, CHash::From(Digest(zeroed).data())));
  // Block 2's old digest has been replaced, so the same content would now compare as unchanged.
  EXPECT_TRUE(hashes.MatchesRecord(2, CHash::From(Digest(changed).data())));
  // All three blocks reached the cache, the unsent one included.
  ASSERT_TRUE(cache->Flush());
  const LocalCache::BlockKey keys[] = {LocalCache::BlockKey(Digest(same)), LocalCache::BlockKey(Digest(zeroed)),
                                       LocalCache::BlockKey(Digest(changed))};
  // Read returns those of the asked keys that it found, so a size of 3 means that none is missing.
  const std::optional<LocalCache::KeySet> present = cache->Read({keys[0], keys[1], keys[2]});
  ASSERT_TRUE(present);
  EXPECT_EQ(present->size(), 3u);
  EXPECT_TRUE(cache->Close());
}

}  // namespace
