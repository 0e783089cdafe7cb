// The verification state file, the statistics file (read back by python3-thrift with code generated
// from the interface definition) and the bitmap files: their forms, their checks and their saves
// through a temporary file, with faults injected through the file seam.
#include <gtest/gtest.h>

#include <string>

#include "agent/local_cache/tests/stats_decoder.h"
#include "agent/local_cache/verification_files.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "verification_test_support.h"
#include "winsim/files/faulty_file_system.h"

namespace {

namespace fs = std::filesystem;
using LocalCache::LocalCacheVerificationState;
using LocalCache::VolumeVerificationState;
using lc_test::VerificationTest;

// Both paths come from the code under test as wide text and are turned into UTF-8 for
// std::filesystem, so the tests look exactly where the saves write.
fs::path StatePath() { return WideToUtf8(LocalCache::VerificationStatePath()); }
fs::path StatsPath() { return WideToUtf8(LocalCache::VerificationStatsPath()); }

// The first volume sets every field and the second only its id, so the round trip also covers an
// entry whose other fields keep their defaults.
LocalCacheVerificationState SampleState() {
  LocalCacheVerificationState state;
  state.system_uuid = "6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de";
  state.verification_start_time_s = 1767225600;
  state.is_finished = false;
  VolumeVerificationState a;
  a.id = "\\\\?\\Volume{0c33aaaa-1111-2222-3333-444455556666}";
  // The accented letters take two bytes each in UTF-8, so a save or load that skipped the
  // conversion would fail the comparison.
  a.object = L"\\\\?\\Volume{0c33aaaa-1111-2222-3333-444455556666} \u00e9t\u00e9";
  a.blocks_total = 4096;
  a.blocks_verified = 1024;
  a.number_of_used_blocks = 9007199254740992;  // 2^53: still exact through double
  a.number_of_used_blocks_in_local_cache = 7;
  VolumeVerificationState b;
  b.id = "\\\\?\\Volume{0c33bbbb-1111-2222-3333-444455556666}";
  state.volumes_state = {a, b};
  return state;
}

// Compares field by field for the round trip. The order of the volumes counts too, since entry i
// is held against entry i.
bool Equal(const LocalCacheVerificationState& x, const LocalCacheVerificationState& y) {
  if (x.system_uuid != y.system_uuid || x.verification_start_time_s != y.verification_start_time_s ||
      x.is_finished != y.is_finished || x.volumes_state.size() != y.volumes_state.size())
    return false;
  // The sizes were found equal above, so i is in range for both lists.
  for (std::size_t i = 0; i < x.volumes_state.size(); ++i) {
    const VolumeVerificationState& a = x.volumes_state[i];
    const VolumeVerificationState& b = y.volumes_state[i];
    if (a.id != b.id || a.object != b.object || a.blocks_total != b.blocks_total ||
        a.blocks_verified != b.blocks_verified || a.number_of_used_blocks != b.number_of_used_blocks ||
        a.number_of_used_blocks_in_local_cache != b.number_of_used_blocks_in_local_cache)
      return false;
  }
  return true;
}

// A complete, valid volume entry. blocks_total is written 12.0 and blocks_verified 3; the loader
// must take both forms as whole counts, 12 and 3.
const char* kVolumeJson =
    R"({"id": "v", "object": "o", "blocks_total": 12.0, "blocks_verified": 3, "number_of_used_blocks": 2,)"
    R"( "number_of_used_blocks_in_local_cache": 1})";

// Both arguments are pasted in as raw JSON: finished may be true, 1 or "true" with its quotes, and
// volume need not be an object, as with 3. The text around them is valid, so a failed load comes
// from the pasted part.
std::string StateJson(const std::string& finished, const std::string& volume = kVolumeJson) {
  return R"({"system_uuid": "s", "is_finished": )" + finished + R"(, "verification_start_time_s": 5, "volumes_state": [)" +
         volume + "]}";
}

using StateFileTest = VerificationTest;

// The parts build on one file: the first load needs what the save wrote, and each later WriteAll
// replaces it whole.
TEST_F(StateFileTest, RoundTripAndTheReadingRules) {
  const LocalCacheVerificationState state = SampleState();
  ASSERT_TRUE(LocalCache::SaveVerificationState(state));
  const std::string text = testbed::ReadAll(StatePath());
  EXPECT_EQ(text, LocalCache::SerializeVerificationState(state));
  EXPECT_NE(text.find("\n  \"is_finished\": false,\n"), std::string::npos) << text;  // indented, key order
  EXPECT_NE(text.find("\"blocks_total\": 4096,"), std::string::npos) << text;          // no fraction
  // The temporary file was renamed onto the target, so nothing may be left under its own name.
  EXPECT_FALSE(fs::exists(StatePath().string() + ".temp"));
  EXPECT_NE(VerifyLogText().find("Verification state was saved to file"), std::string::npos);
  const LocalCache::OptionalVerificationState loaded = LocalCache::LoadVerificationState();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(Equal(*loaded, state));
  // This loads the file again; it does not look at the state held in memory.
  EXPECT_FALSE(LocalCache::IsLastVerificationFinished());

  // Only the JSON value true counts as finished. The text "true" and the number 1 read as false,
  // but the load itself must still succeed, whereas a wrong type in a required member rejects the
  // whole file.
  struct {
    const char* finished;
    bool expected;
  } flags[] = {{"true", true}, {"\"true\"", false}, {"1", false}, {"false", false}};
  for (const auto& flag : flags) {
    testbed::WriteAll(StatePath(), StateJson(flag.finished));
    const LocalCache::OptionalVerificationState read = LocalCache::LoadVerificationState();
    ASSERT_TRUE(read) << flag.finished;
    EXPECT_EQ(read->is_finished, flag.expected) << flag.finished;
    EXPECT_EQ(LocalCache::IsLastVerificationFinished(), flag.expected) << flag.finished;
    ASSERT_EQ(read->volumes_state.size(), 1u);
    EXPECT_EQ(read->volumes_state[0].blocks_total, 12u);
    EXPECT_EQ(read->volumes_state[0].blocks_verified, 3u);
  }
  // A missing flag also reads as not finished. The empty volume list is valid and gives a state
  // without volumes.
  testbed::WriteAll(StatePath(), R"({"system_uuid": "s", "verification_start_time_s": 5, "volumes_state": []})");
  const LocalCache::OptionalVerificationState noFlag = LocalCache::LoadVerificationState();
  ASSERT_TRUE(noFlag);
  EXPECT_FALSE(noFlag->is_finished);
}

// The loader stops at the first fault, checking the root, system_uuid, verification_start_time_s,
// volumes_state and then each volume's fields. Whatever is checked before the spoilt part must
// therefore be good, or another line would be logged.
TEST_F(StateFileTest, EachBadFieldGivesItsLineAndNoState) {
  // Builds a volume entry with one member left out. For "id" the first member added is object, so
  // v starts as {"object": "o" and the others follow after commas; the closing brace comes last.
  auto without = [](const std::string& member) {
    const std::pair<const char*, const char*> members[] = {
        {"id", "\"v\""}, {"object", "\"o\""}, {"blocks_total", "12"}, {"blocks_verified", "3"},
        {"number_of_used_blocks", "2"}, {"number_of_used_blocks_in_local_cache", "1"}};
    std::string v;
    for (const auto& [name, value] : members)
      if (name != member) v += (v.empty() ? "{\"" : ", \"") + std::string(name) + "\": " + value;
    return v + "}";
  };
  struct {
    std::string json;
    std::string line;
  } cases[] = {
      {"[1, 2]", "Failed to load verification state. JSON root is not an object.\r\n"},
      {R"({"is_finished": true, "verification_start_time_s": 5, "volumes_state": []})",
       "Failed to load verification state. system_uuid is not a string.\r\n"},
      {R"({"system_uuid": 7, "verification_start_time_s": 5, "volumes_state": []})",
       "Failed to load verification state. system_uuid is not a string.\r\n"},
      {R"({"system_uuid": "s", "verification_start_time_s": "5", "volumes_state": []})",
       "Failed to load verification state. verification_start_time_s is not a number.\r\n"},
      {R"({"system_uuid": "s", "verification_start_time_s": 5, "volumes_state": {}})",
       "Failed to load verification state. volumes_state is not an array.\r\n"},
      {StateJson("false", "3"), "Failed to load verification state. volume_state is not an object.\r\n"},
      {StateJson("false", without("id")), "Failed to load verification state. id is not a string.\r\n"},
      {StateJson("false", without("object")), "Failed to load verification state. object is not a string.\r\n"},
      {StateJson("false", without("blocks_total")),
       "Failed to load verification state. blocks_total is not a number.\r\n"},
      {StateJson("false", without("blocks_verified")),
       "Failed to load verification state. blocks_verified is not a number.\r\n"},
      {StateJson("false", without("number_of_used_blocks")),
       "Failed to load verification state. number_of_used_blocks is not a number.\r\n"},
      {StateJson("false", without("number_of_used_blocks_in_local_cache")),
       "Failed to load verification state. number_of_used_blocks_in_local_cache is not a number.\r\n"},
      {StateJson("false", R"({"id": "v", "object": "o", "blocks_total": "12", "blocks_verified": 3,)"
                          R"( "number_of_used_blocks": 2, "number_of_used_blocks_in_local_cache": 1})"),
       "Failed to load verification state. blocks_total is not a number.\r\n"},
      {"{not json", "CRITICAL: Failed to load verification state. Failed to parse JSON file: \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The log still holds the lines of earlier cases, so only the text added after this mark is
    // searched. Without it the second blocks_total case could pass on the line of the first.
    const std::size_t before = VerifyLogText().size();
    testbed::WriteAll(StatePath(), c.json);
    EXPECT_FALSE(LocalCache::LoadVerificationState());
    const std::string lines = VerifyLogText().substr(before);
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    // Most expected lines leave out the severity, so it is checked on its own for every case.
    EXPECT_NE(lines.find("CRITICAL"), std::string::npos) << lines;
  }
  // A read that breaks part-way is an unreadable file, not a shorter one.
  ASSERT_TRUE(LocalCache::SaveVerificationState(SampleState()));
  {
    // The loader must drop the bytes it already has when a later read fails. The quoted reason is
    // then its own fixed text and not a parser message, which shows that the partial text was not
    // parsed.
    winsim::FaultyFileSystem files;
    files.FailAfterPartialRead(1, 16, 5 /* EIO */, "local_cache_verification_state.json");
    winsim::ScopedFileSystem scope(files);
    const std::size_t before = VerifyLogText().size();
    EXPECT_FALSE(LocalCache::LoadVerificationState());
    EXPECT_NE(VerifyLogText().substr(before).find("Failed to parse JSON file: \"the file cannot be read\""),
              std::string::npos);
  }
  // A missing file has its own line, chosen before any attempt to read or parse.
  fs::remove(StatePath());
  EXPECT_FALSE(LocalCache::LoadVerificationState());
  EXPECT_NE(VerifyLogText().find("LocalCache verification state file does not exist at \"" + StatePath().string()),
            std::string::npos);
}

// A save has four steps that can fail: open, write, sync and rename. Whichever fails, the caller
// gets false, the old file keeps its bytes and the temporary file is gone.
TEST_F(StateFileTest, AFailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(LocalCache::SaveVerificationState(SampleState()));
  const std::string before = testbed::ReadAll(StatePath());
  // The new state differs from the saved one in is_finished, so a save that got through in spite
  // of the fault would change the file's bytes and be noticed.
  LocalCacheVerificationState changed = SampleState();
  changed.is_finished = true;
  struct {
    winsim::FileCall call;
    std::string line;
  } faults[] = {
      {winsim::FileCall::open, "CRITICAL: Failed to write verification state to file \"" + StatePath().string() + ".temp\""},
      {winsim::FileCall::write, "Failed to write verification state to file, it isn't \"good\""},
      {winsim::FileCall::sync, "Failed to write verification state to file, it isn't \"good\""},
      {winsim::FileCall::rename, "CRITICAL: Failed to rename file \"" + StatePath().string() + ".temp\" to \"" +
                                     StatePath().string() + "\".\r\n"},
  };
  // Each pass has its own faulty file system, so a fault set for one step does not carry over into
  // the next.
  for (const auto& fault : faults) {
    SCOPED_TRACE(winsim::FileCallName(fault.call));
    winsim::FaultyFileSystem files;
    files.FailEvery(fault.call, 28 /* ENOSPC */, "local_cache_verification_state.json");
    winsim::ScopedFileSystem scope(files);
    // Write and sync failures share one line, so without this mark the sync pass could be
    // satisfied by the line of the write pass.
    const std::size_t mark = VerifyLogText().size();
    EXPECT_FALSE(LocalCache::SaveVerificationState(changed));
    EXPECT_EQ(testbed::ReadAll(StatePath()), before);
    // This holds for a failed rename too, where the temporary file had already been written in
    // full.
    EXPECT_FALSE(fs::exists(StatePath().string() + ".temp"));
    EXPECT_NE(VerifyLogText().substr(mark).find(fault.line), std::string::npos) << VerifyLogText().substr(mark);
  }
  // The statistics and a bitmap keep theirs the same way.
  rezeze::LocalCacheVerificationStats stats;
  // The time goes from 1 to 2 and the bitmap gains bit 4 beside bit 3 before the failing saves, so
  // the new bytes would differ from the old ones if they reached the target.
  stats.lastVerificationTime = 1;
  ASSERT_TRUE(LocalCache::SaveVerificationStats(stats));
  const std::string statsBefore = testbed::ReadAll(StatsPath());
  const std::wstring bitmapPath = LocalCache::GetMissingBlocksBitmapPath(kSystemId, kVolumeId);
  CChunkBitmap bitmap(2, false);
  bitmap.BitmapSet(3);
  ASSERT_TRUE(LocalCache::SaveBitmapFile(bitmap, bitmapPath));
  const std::string bitmapBefore = testbed::ReadAll(WideToUtf8(bitmapPath));
  {
    winsim::FaultyFileSystem files;
    // No file name is given here, so the one fault covers both the statistics and the bitmap save.
    files.FailEvery(winsim::FileCall::rename, 5 /* EIO */);
    winsim::ScopedFileSystem scope(files);
    stats.lastVerificationTime = 2;
    EXPECT_FALSE(LocalCache::SaveVerificationStats(stats));
    bitmap.BitmapSet(4);
    EXPECT_FALSE(LocalCache::SaveBitmapFile(bitmap, bitmapPath));
  }
  EXPECT_EQ(testbed::ReadAll(StatsPath()), statsBefore);
  EXPECT_EQ(testbed::ReadAll(WideToUtf8(bitmapPath)), bitmapBefore);
  // The statistics save logs the failed rename. The bitmap save only returns false, so there is no
  // line of its own to look for.
  EXPECT_NE(VerifyLogText().find("Failed to rename file \"" + StatsPath().string() + ".temp\""), std::string::npos);
  {  // nor when the new file cannot be flushed to the disk
    winsim::FaultyFileSystem files;
    files.FailEvery(winsim::FileCall::sync, 5 /* EIO */);
    winsim::ScopedFileSystem scope(files);
    EXPECT_FALSE(LocalCache::SaveVerificationStats(stats));
    EXPECT_FALSE(LocalCache::SaveBitmapFile(bitmap, bitmapPath));
    // The flush comes before the rename, so when it fails no rename may even be tried. Otherwise a
    // power loss could leave the target with content that had not reached the disk.
    EXPECT_EQ(files.Count(winsim::FileCall::rename), 0u);
  }
  EXPECT_EQ(testbed::ReadAll(StatsPath()), statsBefore);
  EXPECT_EQ(testbed::ReadAll(WideToUtf8(bitmapPath)), bitmapBefore);
  EXPECT_FALSE(fs::exists(WideToUtf8(bitmapPath) + ".temp"));
}


using StatsFileTest = VerificationTest;

// Starts without a file, then checks a saved record through two readers: the Python decoder, and
// the loader that belongs to the save. A mistake shared by save and load would still show in the
// first.
TEST_F(StatsFileTest, AllTenFieldsInTheThriftJsonProtocolAndBack) {
  EXPECT_FALSE(LocalCache::LoadVerificationStats());
  EXPECT_NE(VerifyLogText().find("CRITICAL: LocalCache verification stats file does not exist at \"" +
                                 StatsPath().string() + "\"\r\n"),
            std::string::npos);
  rezeze::LocalCacheVerificationStats stats;
  // The numbers all differ from one another, so two swapped fields would show in the decoded text.
  // The size of -1 checks that the sign is kept.
  stats.lastVerificationTime = 1767225600;
  stats.lastSuccessfulVerificationTime = 1767139200;
  stats.status = rezeze::LocalCacheVerificationStatus::Fail;
  stats.numberOfUsedBytes = 6553600;
  stats.numberOfMissingBytes = 131072;
  stats.localCacheSizeBytes = -1;
  stats.localCacheStorageFreeSizePercents = 41;
  stats.lastVerificationDurationSeconds = 3600;
  ASSERT_TRUE(LocalCache::SaveVerificationStats(stats));
  // Fail is printed as its number, 2. The two texts were never set, yet they must appear as empty
  // fields and not be left out.
  EXPECT_EQ(lc_test::DecodeStatsFile(StatsPath()),
            "lastVerificationTime=1767225600\nlastSuccessfulVerificationTime=1767139200\nstatus=2\n"
            "numberOfUsedBytes=6553600\nnumberOfMissingBytes=131072\nlocalCacheSizeBytes=-1\n"
            "localCacheStorageFreeSizePercents=41\nlastVerificationDurationSeconds=3600\nerrorMessage=\n"
            "internalErrorDetails=\n");
  const LocalCache::OptionalVerificationStats read = LocalCache::LoadVerificationStats();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, stats);

  // A text with a NUL in the file (raw or escaped) loads as what saving it again writes back.
  for (const std::string& nul : {std::string(1, '\0'), std::string("\\u0000")}) {
    // Field 1 is a 64-bit number and field 9 the error text; the other fields are absent, which
    // the loader accepts. With the raw NUL the text is cut to "missing".
    testbed::WriteAll(StatsPath(), R"({"1":{"i64":7},"9":{"str":"missing)" + nul + R"( blocks"}})");
    const LocalCache::OptionalVerificationStats damaged = LocalCache::LoadVerificationStats();
    ASSERT_TRUE(damaged);
    ASSERT_TRUE(LocalCache::SaveVerificationStats(*damaged));
    // This compares the optionals, so a second load that failed would count as a difference as
    // well.
    EXPECT_EQ(LocalCache::LoadVerificationStats(), damaged);
    EXPECT_EQ(damaged->errorMessage.find('\0'), std::string::npos);
  }

  // Half of a valid file ends inside the JSON. The reader throws there, and the loader must turn
  // that into a log line and no record, not into a record with some fields filled.
  const std::string text = testbed::ReadAll(StatsPath());
  testbed::WriteAll(StatsPath(), text.substr(0, text.size() / 2));
  EXPECT_FALSE(LocalCache::LoadVerificationStats());
  EXPECT_NE(VerifyLogText().find("CRITICAL: Failed to deserialize verification stats: \""), std::string::npos);
}

using BitmapFilesTest = VerificationTest;

TEST_F(BitmapFilesTest, NamesAndTheDeletionOfMissingBlocksFiles) {
  const std::vector<std::wstring> paths = LocalCache::GetVerificationBitmapPaths(kSystemId, kVolumeId);
  // Only the hexadecimal groups of the volume id go into the name: the prefix and the braces are
  // dropped and each dash becomes an underscore, so 0c33aaaa-1111 turns into 0c33aaaa_1111. The
  // system id stands before it.
  const std::wstring base = Utf8ToWide(Folder().string()) + L"/" + Utf8ToWide(kSystemId) +
                            L"_0c33aaaa_1111_2222_3333_444455556666_";
  // The order is part of the contract: used blocks, temporary missing blocks, missing blocks. The
  // indexes 0, 1 and 2 below rely on it.
  EXPECT_EQ(paths, (std::vector<std::wstring>{base + L"verification_used_blocks_bitmap.bin",
                                               base + L"local_cache_temp_verification_missing_blocks_bitmap.bin",
                                               base + L"local_cache_missing_blocks.bin"}));
  EXPECT_EQ(paths[0], LocalCache::GetUsedBlocksBitmapPath(kSystemId, kVolumeId));
  EXPECT_EQ(paths[1], LocalCache::GetTempMissingBlocksBitmapPath(kSystemId, kVolumeId));

  VolumeEx with, without;
  with.volume.uuid = kVolumeId;
  without.volume.uuid = "\\\\?\\Volume{0c33bbbb-1111-2222-3333-444455556666}";
  // Only one volume gets a missing blocks file, and the other one is handled first, so the
  // deletion must carry on past a file that does not exist.
  testbed::WriteAll(WideToUtf8(paths[2]), "x");
  testbed::WriteAll(WideToUtf8(paths[1]), "x");
  LocalCache::DeleteMissingBlocksBitmaps(kSystemId, {without, with});
  EXPECT_FALSE(fs::exists(WideToUtf8(paths[2])));
  // The temporary bitmap belongs to the same volume but must survive the deletion.
  EXPECT_TRUE(fs::exists(WideToUtf8(paths[1])));
  const std::string log = VerifyLogText();
  // The line is logged for both volumes, whether or not there was a file to delete.
  EXPECT_NE(log.find("Deleting LocalCache missing blocks bitmap for volume \"" + without.volume.uuid + "\"\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Deleting LocalCache missing blocks bitmap for volume \"" + with.volume.uuid + "\"\r\n"),
            std::string::npos);
}

}  // namespace
