// The values the agent takes from rezeze.cfg settings that have a default: absent, empty, not a number,
// out of range and at each bound. Settings whose own module's tests hold such a table are not repeated:
// NUM_WORKERS (iocp_worker_test), TransmitterSettings::Load (volume_transmitter_test),
// VSS_VETO_RETRIES_NUMBER (snapshot_mgr_test), LOCAL_CACHE_MAX_FAILURES and the local cache tuning
// (local_cache_setup_test), the trimming ages (local_cache_trim_test), the compaction settings
// (local_cache_verifier_test), the throttling keys (cycle_dispatch_test), PORT, ALLOWED_RETRIES and
// SOCKET_TIMEOUT_TIME with their log lines (registrator_test), GET_CHUNK_SIZE (backup_agent_dl_test).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/cycle/cycle_startup.h"
#include "agent/disk_upload/disk_steps.h"
#include "agent/local_cache/local_cache_trim.h"
#include "agent/local_cache/local_cache_verifier.h"
#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

// A reader's value as one integer type (a plain function pointer: a table of std::function members
// draws false maybe-uninitialized warnings from the optimiser).
template <auto Read>
std::int64_t As64(const CConfigFile& config) {
  return Read(config);
}

struct Reader {
  const char* key;
  std::int64_t (*read)(const CConfigFile&);
};

struct Row {
  const char* text;  // null: the key is absent
  std::int64_t used;
};

struct Setting {
  Reader reader;
  std::vector<Row> rows;
};

TEST(SettingDefaults, EachSettingFromAbsentToOutOfRange) {
  testbed::LogCapture log;
  testbed::WriteAll(log.folder() / "rezeze.cfg", "[Config]\n");
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  constexpr std::int64_t kUnsignedMax = 4294967295;
  const Setting settings[] = {
      {{"CONTROL_FILES_STORAGE_DAYS", As64<ReadControlFileRetentionDays>},
       {{nullptr, 14}, {"", 14}, {"days", 0}, {"0", 0}, {"30", 30}, {" 7x", 7}, {"4294967295", kUnsignedMax},
        {"4294967296", kUnsignedMax}}},
      {{"LOCAL_CACHE_TRIM_FREQUENCY_HOURS", As64<LocalCache::ReadTrimFrequencyHours>},
       {{nullptr, 24}, {"", 24}, {"daily", 1}, {"-3", 1}, {"0", 1}, {"1", 1}, {"720", 720}, {"721", 720},
        {"99999999999", 720}}},
      {{"LOCAL_CACHE_MIN_FREE_SPACE_PERCENTAGE", As64<LocalCache::ReadMinFreeSpacePercentage>},
       {{nullptr, 15}, {"", 15}, {"half", 5}, {"4", 5}, {"5", 5}, {"95", 95}, {"96", 95}, {"-20", 5}}},
      {{"LOCAL_CACHE_VERIFY_FREQUENCY_HOURS", As64<LocalCache::ReadVerifyFrequencyHours>},
       {{nullptr, 24}, {"", 24}, {"weekly", 1}, {"0", 1}, {"1", 1}, {"720", 720}, {"721", 720}, {"-99999999999", 1}}},
      {{"LOCAL_CACHE_VERIFY_BUSINESS_HOURS_MIN_DELAY", As64<LocalCache::ReadVerifyBusinessHoursMinDelay>},
       {{nullptr, 27}, {"", 27}, {"soon", 0}, {"48", 48}, {"-1", -1}, {"2147483647", 2147483647}}},
      {{"LOCAL_CACHE_DEBUG_PAUSE_TIME_S", As64<LocalCache::ReadDebugPauseSeconds>},
       {{nullptr, 120}, {"", 120}, {"long", 0}, {"0", 0}, {"30", 30}, {"4294967295", kUnsignedMax},
        {"4294967296", kUnsignedMax}}},
      {{"SR_SENDER_COUNT", As64<disk_manager::ReadExtentSenderCount>},
       {{nullptr, 5}, {"", 5}, {"many", 0}, {"0", 0}, {"1", 1}, {"64", 64}, {"4294967296", kUnsignedMax}}},
  };
  for (const Setting& s : settings) {
    for (const Row& row : s.rows) {
      SCOPED_TRACE(std::string(s.reader.key) + "=" + (row.text == nullptr ? "(absent)" : row.text));
      if (row.text == nullptr)
        config.RemoveValue(s.reader.key);
      else
        config.SetValue(s.reader.key, row.text);
      EXPECT_EQ(s.reader.read(config), row.used);
    }
    config.RemoveValue(s.reader.key);
  }
  CConfigFile::ReleaseAll();
}

}  // namespace
