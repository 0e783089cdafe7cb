// Store settings: the builder's defaults and the custom open flags a data file gets from them.
#include "db/options.h"

#include <gtest/gtest.h>


namespace rerid::db {
namespace {

// Checks a freshly built DBBuilder field by field, then checks that its setters chain and that
// settings() swaps the whole option set. A changed default in the options fails here first, so
// update the expected value together with it.
TEST(DBBuilder, StartsWithEveryDefault) {
  DBBuilder b;
  EXPECT_EQ(b.writer_id, "global_writer");
  EXPECT_TRUE(b.store_path().empty());
  EXPECT_FALSE(b.compression_change);
  EXPECT_FALSE(b.encryption_change);
  EXPECT_EQ(b.config.compression.algorithm, CompressionAlgorithm::snappy);
  EXPECT_FALSE(b.config.encryption.algorithm.has_value());
  EXPECT_EQ(b.config.superchunk, SuperChunkConfig::default_config());
  const DBOptions& o = b.options();
  EXPECT_EQ(o.retry_settings.retry_interval.secs, 1u);
  EXPECT_EQ(o.retry_settings.max_attempts, 10u);
  // Joined with ||, so a single optional that starts out set fails the line.
  EXPECT_FALSE(o.retry_settings.db_path || o.retry_settings.login || o.retry_settings.password);
  EXPECT_FALSE(o.keyring);
  EXPECT_FALSE(o.io_worker_threads);
  EXPECT_EQ(o.async_writer_limit, 1024u);
  EXPECT_EQ(o.chunk_seal_threshold, 0xECCCCCCCull);
  EXPECT_FALSE(o.unbuffered_io || o.write_through || o.read_only || o.allow_encrypted_without_key);

  DBOptions changed;
  changed.read_only = true;
  changed.retry_settings.login = "user";
  // The second settings() call replaces the first instead of merging with it: read_only and login
  // fall back to their defaults.
  b.path("/srv/store").settings(changed).settings(DBOptions::default_options());
  EXPECT_EQ(b.store_path(), "/srv/store");
  EXPECT_FALSE(b.options().read_only);
  EXPECT_FALSE(b.options().retry_settings.login);
}

}  // namespace
}  // namespace rerid::db
