// CreateLocalCache against the appliance stand-in on loopback, on the real librerid.so behind the
// recording layer, with shares from the share table and events from the ETW stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "agent/local_cache/local_cache_errors.h"
#include "common/local_cache_config/local_cache_secure_config.h"
#include "agent/local_cache/local_cache_setup.h"
#include "local_cache_test_support.h"
#include "protocol/connection/registrator.h"
#include "testbed/files/whole_file.h"
#include "winsim/files/faulty_file_system.h"
#include "winsim/profile/profile.h"
#include "winsim/shares/net_shares.h"

namespace {

namespace fs = std::filesystem;
using lc_test::KeyOf;

using lc_test::RealLibrary;

class SetupTest : public lc_test::LocalCacheTest {
 protected:
  // The base set-up runs first; then the recorder is placed over the real library, so calls are
  // both carried out and noted.
  void SetUp() override {
    LocalCacheTest::SetUp();
    Record(RealLibrary());
  }
  // The appliance answering `passphrase`, and rezeze.cfg naming it plus `lines`.
  CConfigFile& WithAppliance(const std::string& passphrase, const std::string& lines) {
    // Started on the first call only. Later calls change just the passphrase, so the registrator
    // stays connected to the same server.
    if (!appliance_) StartAppliance({}, true);
    appliance_->WithState([&](testbed::ManagerState& s) { s.passphrase = passphrase; });
    return Settings(lines);
  }
  // Puts the server lines in front only once the appliance runs, since its port is known only
  // then. Without it the settings hold just the given lines.
  CConfigFile& Settings(const std::string& lines) {
    const std::string server = appliance_ ? "SERVER=localhost\r\nPORT=" + std::to_string(appliance_->ManagerPort()) + "\r\n" : "";
    return Config(server + lines);
  }
  // Runs the set-up under test. The registrator is built from the first configuration and reused
  // by later calls, so the passphrase and cache settings may change between calls but the
  // connection does not.
  std::unique_ptr<LocalCache::ILocalCache> Create(CConfigFile& config) {
    if (!registrator_) {
      registrator_ = std::make_unique<Registrator>(config);
      if (appliance_) {
        // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_TRUE(registrator_->Connect(nullptr));
      }
    }
    return CreateLocalCache(config, *registrator_, {kSystemId, "host-1", "Windows 10", "appliance.example"},
                            registrator_->GetSafeClient());
  }

  std::unique_ptr<Registrator> registrator_;
};

TEST_F(SetupTest, OnAShareTheLibraryIsCalledInTheSetUpsOrderWithTheClampedSettings) {
  // The share name maps to this local folder, so what the library writes to the share can be
  // checked on disk further down.
  const fs::path shareFolder = Folder() / "share-folder";
  fs::create_directories(shareFolder);
  winsim::AddNetShare({"\\\\srv\\share", shareFolder, "backup", "Share-pw-7", {}});
  CConfigFile& config = WithAppliance(kPassphrase,
                                      "LOCAL_CACHE_PATH=\\\\srv\\share\\lc\r\nLOCAL_CACHE_RETRY_NUMBER=1\r\n"
                                      "LOCAL_CACHE_RETRY_WAIT_SECONDS=0\r\nLOCAL_CACHE_BATCH_SIZE=-7\r\n"
                                      "LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS=100\r\n");
  // Encrypted with the passphrase that the appliance will hand out, so the set-up can read the
  // share password only after it has asked for that passphrase.
  ASSERT_TRUE(CLocalCacheSecureConfig().SaveCredentials("backup", "Share-pw-7", kPassphrase));
  lc_test::RecordingRerid& library = *recorder_;

  std::unique_ptr<LocalCache::ILocalCache> cache;
  {
    // The metadata file cannot be written: the set-up goes on. The seam outlives the settings files
    // that reopen through it.
    static winsim::FaultyFileSystem& files = *new winsim::FaultyFileSystem();
    // Only opens that match the metadata file's prefix fail, as on a full disk. The store and the
    // settings files are left working.
    files.FailEvery(winsim::FileCall::open, ENOSPC, "ps-");
    winsim::ScopedFileSystem scope(files);
    cache = Create(config);
  }
  ASSERT_NE(cache, nullptr) << LogText();
  EXPECT_TRUE(cache->IsEnabled());
  EXPECT_NE(LogText().find("WARN: Cannot save metadata.\r\n"), std::string::npos);

  const std::string path = "\"\\\\srv\\share\\lc\"";
  // The whole call sequence is compared, so an added, missing or moved call fails the test. The
  // share is connected before the builder is made, and the keyring is freed only after the open
  // that uses it. The settings arrive clamped: 1 retry becomes 2, a wait of 0 becomes 1, and 100
  // hours become 96, which is 345600 seconds.
  const std::vector<std::string> expected = {
      "rerid_setup_remote_connection(" + path + ", \"backup\", \"Share-pw-7\", ptr, 1024)",
      "rerid_register_logging_callback(100, ptr)",
      "rerid_keyring_create()",
      "rerid_keyring_add_slot(ptr, \"ckms=" + std::string(kPassphrase) + "\")",
      "rerid_builder_new()",
      "rerid_builder_path(ptr, " + path + ")",
      "rerid_builder_writer_id(ptr, \"" + std::string(kSystemId) + "\")",
      "rerid_builder_retry_settings(ptr, 2, 1)",
      "rerid_builder_canceler_callback(ptr, ptr, ptr)",
      "rerid_builder_set_connection_parameters(ptr, " + path + ", \"backup\", \"Share-pw-7\")",
      "rerid_builder_chunk_freshness_duration(ptr, 345600)",
      "rerid_builder_keyring(ptr, ptr, 1)",
      "rerid_builder_compression_algorithm(ptr, \"snappy\", 1)",
      "rerid_builder_open_or_create(ptr, ptr)",
      "rerid_keyring_free(ptr)",
      "rerid_builder_close(ptr)",
  };
  std::vector<std::string> calls;
  for (const lc_test::ReridCall& call : library.Calls()) calls.push_back(call.Text());
  EXPECT_EQ(calls, expected);
  // The third argument is the context that the library hands back to the cancel callback. It is
  // read here after the set-up has returned, so the flag behind it must live on with the cache and
  // must start as not cancelled.
  void* context = reinterpret_cast<void*>(library.CallsOf("rerid_builder_canceler_callback")[0].raw[2]);
  EXPECT_FALSE(IsCancelRequested(context));

  const std::string log = LogText();
  for (const char* line : {"WARN: Clamping local cache retry number to 2\r\n", "Local cache retry number was set to 2\r\n",
                           "WARN: Clamping local cache retry wait time between retries to 1 seconds\r\n",
                           "Local cache wait time between retries was set to 1 seconds\r\n",
                           "WARN: Clamping local cache batch size to 16\r\n",
                           "WARN: Clamping local cache chunk freshness duration to 345600 seconds\r\n",
                           "Connecting to \\\\srv\\share\\lc using user name \"backup\" and non-empty password \r\n",
                           "Rerid database successfully opened\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Neither the share password nor the passphrase may reach the log; the connect line above says
  // only that the password is non-empty.
  for (const std::string secret : {"Share-pw-7", kPassphrase}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  const std::vector<winsim::NetConnectCall> connects = winsim::NetConnectCalls();
  // Guards the index below: without a recorded connect, connects[0] would be out of range.
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0].user, "backup");
  EXPECT_EQ(connects[0].password, winsim::SecretState::kGiven);
  // One request serves both uses of the passphrase: decrypting the stored credentials and filling
  // the keyring.
  EXPECT_EQ(appliance_->Calls("getDeviceEncryptionPassphrase"), 1u);

  // The batch size reached the cache: the 16th block sends the first batch.
  const std::vector<std::uint8_t> block = lc_test::BlockOf(3, 1000);
  // Forgets the calls of the set-up, so that the count below covers these writes alone.
  library.Clear();
  // The setting of -7 was clamped to 16, so 16 writes fill exactly one batch. With the default of
  // 128 nothing would have been sent yet.
  for (std::uint32_t n = 0; n < 16; ++n) ASSERT_TRUE(cache->Write(KeyOf(n), block.data(), 1000));
  EXPECT_EQ(library.CallsOf("rerid_write_batch").size(), 1u);
  ASSERT_TRUE(cache->Close());
  // Looked up through the local folder: the writer's directory carries the system id that was
  // given to the builder.
  EXPECT_TRUE(fs::is_directory(shareFolder / "lc" / ("w." + std::string(kSystemId))));
  cache.reset();
  // After the cache object is gone, the last cancelled connection is the path that was connected
  // first.
  EXPECT_EQ(library.CallsOf("rerid_cancel_remote_connection").back().args[0], path);
}

// The rows show the defaults and both ends of each range: 2 to 100 retries, 1 to 100 seconds of
// wait, batches of 16 to 1024, and 1 to 96 hours of freshness, returned in seconds.
TEST_F(SetupTest, TuningSettingsAreClampedWithTheirLines) {
  // One settings line per row with the complete tuning it should give, so a setting that disturbs
  // another one shows up. clampLines is the number of warnings the row may add.
  const struct {
    const char* line;
    std::uint32_t retries, wait, batch;
    std::uint64_t freshness;
    std::size_t clampLines;
  } cases[] = {
      {"", 5, 10, 128, 86400, 0},
      {"LOCAL_CACHE_RETRY_NUMBER=1", 2, 10, 128, 86400, 1},
      {"LOCAL_CACHE_RETRY_NUMBER=101", 100, 10, 128, 86400, 1},
      {"LOCAL_CACHE_RETRY_WAIT_SECONDS=0", 5, 1, 128, 86400, 1},
      {"LOCAL_CACHE_RETRY_WAIT_SECONDS=250", 5, 100, 128, 86400, 1},
      {"LOCAL_CACHE_BATCH_SIZE=-7", 5, 10, 16, 86400, 1},
      {"LOCAL_CACHE_BATCH_SIZE=5000", 5, 10, 1024, 86400, 1},
      {"LOCAL_CACHE_BATCH_SIZE=many", 5, 10, 16, 86400, 1},
      {"LOCAL_CACHE_BATCH_SIZE=1024", 5, 10, 1024, 86400, 0},
      {"LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS=0", 5, 10, 128, 3600, 1},
      {"LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS=1", 5, 10, 128, 3600, 0},
      {"LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS=96", 5, 10, 128, 345600, 0},
      {"LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS=100", 5, 10, 128, 345600, 1},
      // Hours whose seconds do not fit 64 bits saturate before the clamp.
      {"LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS=9223372036854775807", 5, 10, 128, 345600, 1},
      {"LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS=-9223372036854775807", 5, 10, 128, 3600, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The log keeps the lines of earlier rows, so only the growth is compared.
    const std::size_t before = Count(LogText(), "WARN: Clamping local cache");
    const LocalCacheTuning tuning = ReadLocalCacheTuning(Settings(std::string(c.line) + "\r\n"));
    EXPECT_EQ(tuning.retryNumber, c.retries);
    EXPECT_EQ(tuning.retryWaitSeconds, c.wait);
    // A batch size that is not a number ends at the lower bound 16 with a clamp line, not at the
    // default 128.
    EXPECT_EQ(tuning.batchSize, c.batch);
    // Without saturation, 9223372036854775807 hours times 3600 would wrap in 64 bits to -3600 and
    // clamp to 3600 instead of 345600. The negative value would wrap to exactly 3600 and be taken
    // without a warning.
    EXPECT_EQ(tuning.freshnessSeconds, c.freshness);
    EXPECT_EQ(tuning.compression, "snappy");
    // Values exactly on a bound, such as 1024 blocks or 1 and 96 hours, are kept and must stay
    // silent.
    EXPECT_EQ(Count(LogText(), "WARN: Clamping local cache") - before, c.clampLines);
  }
}

// Runs each failure once per mode. The mode changes what the caller gets and which event number is
// sent, but not the log line.
TEST_F(SetupTest, EachFailureSendsItsEventAndTheModeDecidesBetweenNoCacheAndAnEmptyOne) {
  // A store made with another key, for the key mismatch.
  ASSERT_NE(OpenStore(Config(""), "D:\\lc", 16), nullptr);
  // The store at D:\lc was made with the fixture's own key, so this passphrase is valid in itself
  // but does not fit that database.
  const std::string other = "another-device-passphrase-of-40-bytes!!";
  struct Row {
    const char* name;
    std::string passphrase;
    std::string lines;
    // The event number before the mode is applied; LocalCacheEventId turns it into the one sent,
    // for example 10 into 110 for continue_and_ignore. Left empty when the failure is only logged.
    std::optional<unsigned> base;
    const char* message;
  };
  // A passphrase call that throws and one that returns an empty string end in the same event and
  // message. The last row passes the earlier checks and fails on the compression name, which is
  // the case without an event.
  const Row rows[] = {
      {"wrong key", other, "LOCAL_CACHE_PATH=D:\\lc\r\n", 10,
       "Local Cache: Failed to open Local Cache, client encryption key does not match database\r\n"},
      {"passphrase throws", kPassphrase, "LOCAL_CACHE_PATH=D:\\lc\r\n", 9,
       "Local Cache: Opening Local Cache failed. Cannot retrieve encryption key.\r\n"},
      {"empty passphrase", "", "LOCAL_CACHE_PATH=D:\\lc\r\n", 9,
       "Local Cache: Opening Local Cache failed. Cannot retrieve encryption key.\r\n"},
      {"bad path", kPassphrase, "LOCAL_CACHE_PATH=cache\r\n", 11,
       "Local Cache: Failed to open Local Cache, specified path to database not found.\r\n"},
      {"share refuses", kPassphrase, "LOCAL_CACHE_PATH=\\\\srv\\locked\\lc\r\n", 12,
       "Local Cache: Failed to open Local Cache. Credentials provided for network path to database are invalid.\r\n"},
      {"open fails", kPassphrase, "LOCAL_CACHE_PATH=D:\\other\r\nLOCAL_CACHE_COMPRESSION_ALGORITHM=bogus\r\n", {},
       "Failed to open local cache\r\n"},
  };
  for (const Row& row : rows) {
    for (const std::string mode : {"fail_backup", "continue_and_ignore"}) {
      SCOPED_TRACE(std::string(row.name) + " / " + mode);
      CConfigFile& config = WithAppliance(row.passphrase, row.lines + "LOCAL_CACHE_MODE=" + mode + "\r\n");
      // Removes the reaction scripted by an earlier pass; otherwise the exception would also hit
      // the rows that need a passphrase.
      appliance_->ClearScript();
      if (std::string(row.name) == "passphrase throws")
        appliance_->Script("getDeviceEncryptionPassphrase", testbed::Reaction::AppException(6, "no key here"));
      // The share answers the connect with a logon failure, which the set-up reports with its
      // credentials message.
      if (std::string(row.name) == "share refuses")
        winsim::AddNetShare({"\\\\srv\\locked", Folder(), "backup", "right", {winsim::kErrorLogonFailure}});
      lc_test::ClearRecordedEvents();
      // Some messages occur in more than one pass, so the count is taken first and exactly one new
      // line is demanded below.
      const std::size_t lines = Count(LogText(), row.message);
      std::unique_ptr<LocalCache::ILocalCache> cache = Create(config);
      // In fail_backup the caller gets null. In continue_and_ignore it gets a real object that
      // reports itself as not enabled, so the caller can carry on without testing for null.
      if (mode == "fail_backup") {
        EXPECT_EQ(cache, nullptr);
      } else {
        ASSERT_NE(cache, nullptr);
        EXPECT_FALSE(cache->IsEnabled());
      }
      std::vector<unsigned> events;
      // The complete list is compared, so a second event, or an event for the row that has no
      // number, fails as well.
      if (row.base) events.push_back(LocalCacheEventId(mode, *row.base));
      EXPECT_EQ(lc_test::RecordedEventIds(), events);
      EXPECT_EQ(Count(LogText(), row.message), lines + 1) << LogText();
      if (std::string(row.name) == "share refuses") {
        // The refusal reaches the event's text with its line breaks turned into blanks.
        const std::string text = lc_test::RecordedEvents().at(0).text;
        // The fixed first sentence keeps its own line break. The search for breaks therefore
        // starts behind it, in the system's text, which must not be empty.
        const std::string head = "Authentication to network path using Username and/or Password has failed.\n";
        ASSERT_EQ(text.substr(0, head.size()), head);
        EXPECT_GT(text.size(), head.size());
        EXPECT_EQ(text.find_first_of("\r\n", head.size()), std::string::npos) << text;
      }
    }
  }
  // The generic event does not give the cause, so the appliance's own error text has to be in the
  // log.
  EXPECT_NE(LogText().find("WARN: Failed to get device encryption passphrase: "), std::string::npos);
  EXPECT_NE(LogText().find("no key here"), std::string::npos);
  // The appliance's lock is free again after the call that threw.
  EXPECT_TRUE(std::async(std::launch::async, [] {
                // Tried from another thread, because a try_lock by the thread that already holds
                // the lock would prove nothing. The lock is released again when it was taken.
                bool taken = ProcessClientLock().try_lock();
                if (taken) ProcessClientLock().unlock();
                return taken;
              }).get());
}

TEST_F(SetupTest, AnEmptyPathNeedsNeitherTheSystemCheckNorTheApplianceAndOldSystemsGetNoCache) {
  // Describes version 5.2 with Service Pack 2, below the required minimum. It has to be in place
  // before the platform is first probed.
  ASSERT_EQ(winsim::profile::Replace(
                R"({"os": {"major": 5, "minor": 2, "build": 3790, "csd": "Service Pack 2", "sp_major": 2,
                    "product_type": 3}})"),
            0u);
  CConfigFile& config = WithAppliance(kPassphrase, "");
  // Taken before the first set-up, so the comparison in the child covers both set-ups: neither may
  // ask for the passphrase.
  const std::size_t asked = appliance_->Calls("getDeviceEncryptionPassphrase");
  std::unique_ptr<LocalCache::ILocalCache> cache = Create(config);
  ASSERT_NE(cache, nullptr);
  EXPECT_FALSE(cache->IsEnabled());
  const char* unsupported =
      "WARN: Unsupported system for local cache, at least Windows 7 SP1 or Windows Server 2008 R2 SP1 required.\r\n";
  const char* disabled = "WARN: Disabling local cache, because either wrong OS or no path specified.\r\n";
  // With no path the system is not even judged: the line about the unsupported system is missing
  // although the profile is too old, and only the line about disabling appears.
  EXPECT_EQ(LogText().find(unsupported), std::string::npos);
  EXPECT_EQ(Count(LogText(), disabled), 1u);

  // The platform is probed once per process: the old system is seen in a fresh child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child runs the test again from its start, so the disabling line is
  // there twice: once from the empty path and once from this set-up. The verdict goes to stderr,
  // where gtest matches it against the pattern. The exit code is 0 either way, so the text alone
  // decides, and a mismatch brings the log along. _Exit leaves without running destructors.
  EXPECT_EXIT(
      {
        cache = Create(WithAppliance(kPassphrase, "LOCAL_CACHE_PATH=D:\\lc\r\n"));
        const bool refused = cache != nullptr && !cache->IsEnabled() &&
                             LogText().find(unsupported) != std::string::npos && Count(LogText(), disabled) == 2 &&
                             appliance_->Calls("getDeviceEncryptionPassphrase") == asked &&
                             lc_test::RecordedEventIds().empty();
        std::fprintf(stderr, refused ? "refused\n" : "not refused:\n%s\n", LogText().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^refused\n");
}

TEST_F(SetupTest, BlocksWrittenThroughTheWrappedCacheReadBackOnlyWithTheSameKey) {
  CConfigFile& config = WithAppliance(kPassphrase, "LOCAL_CACHE_PATH=D:\\lc\r\nLOCAL_CACHE_MODE=continue_and_ignore\r\n");
  lc_test::RecordingRerid& library = *recorder_;
  // Shared ownership, because the wrapper below holds the same cache while the test keeps its own
  // pointer.
  std::shared_ptr<LocalCache::ILocalCache> opened = Create(config);
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(opened->IsEnabled()) << LogText();
  auto cache = WrapLocalCacheWithErrorHandling(opened, config);
  // The settings name no failure limit, so this is the default.
  EXPECT_NE(LogText().find("Local cache maximum failures was set to 10\r\n"), std::string::npos);
  std::vector<LocalCache::BlockKey> keys;
  for (std::uint32_t n = 0; n < 1001; ++n) {
    // The last block is shorter than the other 1000, so a partial block is written too.
    const std::vector<std::uint8_t> block = lc_test::BlockOf(n, n == 1000 ? 13000 : 65536);
    keys.push_back(KeyOf(n));
    ASSERT_TRUE(cache->Write(keys.back(), block.data(), static_cast<std::uint32_t>(block.size())));
  }
  ASSERT_TRUE(cache->Flush());
  ASSERT_TRUE(cache->Close());
  // Looks at what the library itself returned, underneath the wrapper that handles errors.
  for (const lc_test::ReridCall& call : library.CallsOf("rerid_write_batch")) EXPECT_FALSE(call.failed);
  EXPECT_EQ(library.CallsOf("rerid_write_batch").size(), 9u);  // 7 full batches of 128, the 105 left at the flush, 0 at the close
  // Both owners have to let go, the wrapper and the test's pointer, or the first cache would still
  // exist when the same store is opened again.
  cache.reset();
  opened.reset();

  opened = Create(config);
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(opened->IsEnabled());
  // A read that fails gives nullopt, while blocks that are not found would only make the set
  // smaller. The two checks below tell these cases apart.
  const std::optional<LocalCache::KeySet> found = opened->Read(keys);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), keys.size());
  opened.reset();

  // Leaves only events from the set-up with the wrong key.
  lc_test::ClearRecordedEvents();
  // Same store and same connection with only the passphrase changed, so the refusal can come from
  // nothing but the key.
  opened = Create(WithAppliance("another-device-passphrase-of-40-bytes!!",
                                "LOCAL_CACHE_PATH=D:\\lc\r\nLOCAL_CACHE_MODE=continue_and_ignore\r\n"));
  ASSERT_NE(opened, nullptr);
  EXPECT_FALSE(opened->IsEnabled());
  // The key mismatch has base number 10, which this mode turns into 110.
  EXPECT_EQ(lc_test::RecordedEventIds(), std::vector<unsigned>{110});
  // The library already refuses when the keyring is handed to the builder, a step that comes
  // before the open call.
  EXPECT_TRUE(library.CallsOf("rerid_builder_keyring").back().failed);
}

}  // namespace
