// Range downloads from the appliance stand-in over TLS on loopback into real files.
#include "protocol/buffers/backup_agent_dl.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <random>

#include "common/config/config_file.h"
#include "protocol/buffers/compressor_factories.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/files/whole_file.h"

namespace {

using conn_test::ConnTest;

constexpr char kVolume[] = "vol-1";

using testbed::ReadAll;
using testbed::WriteAll;

// The fixed seed gives the same bytes on every run, and random content makes a chunk written at
// the wrong place show up in the comparison.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// An empty text leaves the config file without the setting, which gives the default chunk of 65536
// bytes.
void SetChunkSize(const std::string& text) {
  WriteAll(ConnTest::Folder() / "rezeze.cfg", text.empty() ? "" : "GET_CHUNK_SIZE=" + text + "\n");
}

// Builds a scripted answer whose dataLen matches its bytes unless a test passes another value to
// make the two disagree. The length is taken before the bytes are moved away.
rezeze::Data Answer(int64_t offset, std::string bytes, std::optional<int64_t> dataLen = {}) {
  rezeze::Data d;
  d.__set_volumeId(kVolume);
  d.__set_dataLen(dataLen.value_or(static_cast<int64_t>(bytes.size())));
  d.__set_data(std::move(bytes));
  d.__set_dataOffset(offset);
  return d;
}

// Gives each test an appliance and one target file. A test fills the appliance's volume file or
// scripts its answers, runs a download, then compares the result, the request journal, the log and
// the target's content.
class DownloadTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    // Starts from the default chunk size, whatever an earlier test wrote to the config file.
    SetChunkSize("");
    auto& a = StartAppliance();
    settings_ = Settings(a.AgentPort());
    // The process id keeps test processes running side by side from writing to the same target.
    target_ = Folder() / ("target-" + std::to_string(getpid()));
    std::filesystem::remove(target_);
  }

  // Makes a pool with a single buffer. An empty or unknown method name finds no table entry, so
  // the buffer gets no compressor and the download uses plain get.
  std::unique_ptr<BufferManager> Pool(std::string compression = {}) {
    auto pool = std::make_unique<BufferManager>();
    auto settings = settings_;
    const CompressorFactoryEntry* entry = FindCompressorFactory(compression);
    pool->AddBuffer(std::make_unique<AsyncOverLapped>([settings] { return settings->Get()->CreateBackupAgentClient(); },
                                                      entry ? entry->factory(3) : nullptr));
    return pool;
  }

  DownloadResult Run(uint64_t start, uint64_t max, bool allowDirty, const std::string& compression = {}) {
    auto pool = Pool(compression);
    return BackupAgentDl::DownloadToFile(kVolume, *pool, target_.wstring(), start, max, allowDirty);
  }

  // Returns the plain and compressed requests in the order they came. The journal keeps growing
  // within a test, so a test with several runs must remember where each one began.
  std::vector<testbed::JournalEntry> Gets() const {
    std::vector<testbed::JournalEntry> out;
    for (auto& e : appliance_->Journal())
      if (e.method == "get" || e.method == "getCompressed") out.push_back(e);
    return out;
  }

  std::shared_ptr<ConnectionSettingsHolder> settings_;
  std::filesystem::path target_;
};

TEST_F(DownloadTest, OneMebibyteRangeArrivesEqualPlainAndCompressed) {
  // The 4096 extra bytes on either side of the range make a start that is off, or a read past the
  // end, change the compared content.
  const std::string volume = RandomBytes(4096 + (1u << 20) + 4096, 7);
  WriteAll(appliance_->VolumeFile(kVolume), volume);
  for (std::string method : {"", "zstd", "zlib"}) {
    SCOPED_TRACE(method);
    std::filesystem::remove(target_);
    DownloadResult r = Run(4096, 1u << 20, false, method);
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.bytesDownloaded, 1u << 20);
    EXPECT_FALSE(r.dirtyRead);
    EXPECT_TRUE(ReadAll(target_) == volume.substr(4096, 1u << 20));
  }
  // 1 MiB in chunks of 65536 bytes takes 16 requests: 16 for the plain run, and 16 each for zstd
  // and zlib.
  EXPECT_EQ(appliance_->Calls("get"), 16u);
  EXPECT_EQ(appliance_->Calls("getCompressed"), 32u);
  EXPECT_NE(LogText().find("vol-1: Download parameters: start offset: 4096, maximum size: 1048576, allow dirty: false."),
            std::string::npos);
}

// A compressed answer is decompressed by the pool's compressor, never beyond the chunk asked for.
TEST_F(DownloadTest, CompressedAnswerBeyondTheChunkIsRefused) {
  std::string frame;
  // 70000 equal bytes shrink to a tiny frame, so the answer itself is well within the chunk and
  // only its unpacked size exceeds the 65536 bytes asked for. zstd reports that the destination is
  // too small as error 70, logged negated.
  const std::string big(70'000, 'z');
  ASSERT_TRUE(Compressor::ZstdCompressor(3).compress(frame, big.data(), static_cast<uint32_t>(big.size())));
  appliance_->Script("getCompressed", testbed::Reaction::Value(testbed::RecordJson(Answer(0, frame))));
  DownloadResult r = Run(0, 65'536, false, "zstd");
  EXPECT_EQ(r.statusCode, 1);
  EXPECT_EQ(r.bytesDownloaded, 0u);
  EXPECT_EQ(Count(LogText(), "   ERROR: zstd: ZSTD_decompress failed, code: -70\r\n"), 1u) << LogText();
}

TEST_F(DownloadTest, LastChunkOvershootsAndAnExistingTailSurvives) {
  const std::string volume = RandomBytes(300'000, 3);
  WriteAll(appliance_->VolumeFile(kVolume), volume);
  WriteAll(target_, std::string(200'000, 'x'));
  DownloadResult r = Run(1000, 100'000, false);
  EXPECT_EQ(r.statusCode, 0);
  // The maximum decides whether another chunk is requested but does not shorten it: after 65536
  // bytes the total is still below 100000, so a second full chunk follows and the total is 131072.
  EXPECT_EQ(r.bytesDownloaded, 131'072u);
  auto gets = Gets();
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_NE(gets[0].Arg("params").find("1000"), std::string::npos) << gets[0].Arg("params");
  EXPECT_NE(gets[1].Arg("params").find("66536"), std::string::npos) << gets[1].Arg("params");
  const std::string file = ReadAll(target_);
  // The target is opened without truncation, so the 68928 old bytes behind the downloaded part
  // stay. Volume offset 1000 lands at file offset 0.
  ASSERT_EQ(file.size(), 200'000u);
  EXPECT_TRUE(file.substr(0, 131'072) == volume.substr(1000, 131'072));
  EXPECT_EQ(file.substr(131'072), std::string(200'000 - 131'072, 'x'));
}

TEST_F(DownloadTest, EmptyAnswersAndDirtyRetry) {
  const std::string volume = RandomBytes(70'000, 5);
  WriteAll(appliance_->VolumeFile(kVolume), volume);
  struct Case {
    const char* name;
    bool dirtyVolume;
    bool allowDirty;
    std::vector<std::string> allowDirtyArgs;
    uint64_t bytes;
    bool dirtyRead;
  };
  // The arguments trace the loop. With dirty reads allowed, the first request asks for clean data
  // and gets nothing, so it is repeated with 1, and that value stays for the 65536 bytes, the
  // remaining 4464 and the empty answer that ends the download. On a clean volume data has already
  // arrived when the empty answer comes, so no dirty retry follows.
  const Case cases[] = {
      {"dirty volume, dirty allowed", true, true, {"0", "1", "1", "1"}, 70'000, true},
      {"dirty volume, dirty not allowed", true, false, {"0"}, 0, false},
      {"clean volume: a later empty answer ends it", false, true, {"0", "0", "0"}, 70'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appliance_->WithState([&](testbed::ManagerState& s) {
      s.dirtyVolumes.clear();
      if (c.dirtyVolume) s.dirtyVolumes.insert(kVolume);
    });
    // Requests of the earlier cases are still in the journal; only those from this index on belong
    // to the current case.
    const size_t before = Gets().size();
    std::filesystem::remove(target_);
    DownloadResult r = Run(0, 1'000'000, c.allowDirty);
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.bytesDownloaded, c.bytes);
    EXPECT_EQ(r.dirtyRead, c.dirtyRead);
    std::vector<std::string> args;
    auto gets = Gets();
    for (size_t i = before; i < gets.size(); ++i) args.push_back(gets[i].Arg("allow_dirty"));
    EXPECT_EQ(args, c.allowDirtyArgs);
    EXPECT_TRUE(ReadAll(target_) == volume.substr(0, c.bytes));
  }
}

TEST_F(DownloadTest, ZeroMaximumAsksNothingAndCreatesTheFile) {
  DownloadResult r = Run(0, 0, true);
  // A maximum of 0 counts as a failure even though the target has been created by then.
  EXPECT_EQ(r.statusCode, 1);
  EXPECT_EQ(r.bytesDownloaded, 0u);
  EXPECT_TRUE(std::filesystem::exists(target_));
  EXPECT_EQ(std::filesystem::file_size(target_), 0u);
  EXPECT_TRUE(Gets().empty());
}

// Answers that do not fit the request are refused before anything reaches the file.
TEST_F(DownloadTest, AnswersOutsideTheRangeAreRefused) {
  const uint64_t start = 1'000'000, max = 100'000;
  struct Case {
    const char* name;
    rezeze::Data answer;
  };
  // The range is 1000000 to 1100000 and the chunk 65536 bytes. The cases cover an offset one byte
  // too early, positions beyond the allowed overshoot, an answer one byte longer than the chunk,
  // and a dataLen above, below or without relation to the bytes carried.
  const Case cases[] = {
      {"offset before the start", Answer(start - 1, std::string(100, 'a'))},
      {"offset far past the end", Answer(start + max + 65'536, std::string(100, 'a'))},
      {"ends more than a chunk past the end", Answer(start + max, std::string(65'537 - 65'536 + 65'536, 'a'))},
      {"longer than the chunk asked for", Answer(start, std::string(65'537, 'a'))},
      {"dataLen beyond its bytes", Answer(start, std::string(10, 'a'), 20)},
      {"dataLen short of its bytes", Answer(start, std::string(10, 'a'), 5)},
      {"negative dataLen", Answer(start, "", -5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops whatever the previous case left unused, so this case's answer is the first one served.
    appliance_->ClearScript();
    appliance_->Script("get", testbed::Reaction::Value(testbed::RecordJson(c.answer)));
    std::filesystem::remove(target_);
    DownloadResult r = Run(start, max, false);
    EXPECT_EQ(r.statusCode, 1);
    EXPECT_EQ(r.bytesDownloaded, 0u);
    EXPECT_EQ(std::filesystem::file_size(target_), 0u);
  }
  EXPECT_EQ(Count(LogText(), "BackupAgentDl::Download: answer refused"), std::size(cases));
  // The answer placed one chunk ahead is within the rule and lands at its place.
  appliance_->ClearScript();
  appliance_->Script("get", testbed::Reaction::Value(testbed::RecordJson(Answer(start + 131'072, "tail"))));
  // The empty answer ends the download after the four bytes, before the maximum of 200000 is
  // reached.
  appliance_->Script("get", testbed::Reaction::Value(testbed::RecordJson(Answer(start, ""))));
  std::filesystem::remove(target_);
  DownloadResult r = Run(start, 200'000, false);
  EXPECT_EQ(r.statusCode, 0);
  EXPECT_EQ(r.bytesDownloaded, 4u);
  const std::string file = ReadAll(target_);
  // The file position is the answer's offset minus the start, here 131072, so four bytes make a
  // file of 131076. The skipped part counts towards the file's size but not towards
  // bytesDownloaded.
  ASSERT_EQ(file.size(), 131'076u);
  EXPECT_EQ(file.substr(131'072), "tail");
}

TEST_F(DownloadTest, FailedRequestsEndWithTheirStatus) {
  const std::string volume = RandomBytes(200'000, 9);
  WriteAll(appliance_->VolumeFile(kVolume), volume);
  const rezeze::Data first = Answer(0, volume.substr(0, 65'536));
  struct Case {
    const char* name;
    std::vector<testbed::Reaction> script;
    int32_t status;
    uint64_t bytes;
    const char* logged;
  };
  // A refusal or an unknown method ends with status 1. A single closed connection is recovered and
  // the full volume arrives, while a connection that closes on every further request ends with
  // status 2 and keeps the chunk already written.
  const Case cases[] = {
      {"refused", {testbed::Reaction::Invalid(1, "bad request")}, 1, 0, "get() appliance error: 1. (bad request) \r\n"},
      {"unknown method", {testbed::Reaction::UnknownMethod()}, 1, 0, "get() command is not available."},
      {"one drop is reconnected", {testbed::Reaction::Close()}, 0, 200'000, "ReconnectTransport() getData error: "},
      {"lost after a chunk", {testbed::Reaction::Value(testbed::RecordJson(first)), testbed::Reaction::Close().Always()},
       2, 65'536, "Data transmission lost server connection. TException: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appliance_->ClearScript();
    for (const auto& reaction : c.script) appliance_->Script("get", reaction);
    std::filesystem::remove(target_);
    DownloadResult r = Run(0, 200'000, false);
    EXPECT_EQ(r.statusCode, c.status);
    EXPECT_EQ(r.bytesDownloaded, c.bytes);
    EXPECT_TRUE(ReadAll(target_) == volume.substr(0, c.bytes));
    EXPECT_NE(LogText().find(c.logged), std::string::npos);
  }
}

TEST_F(DownloadTest, ChunkSizeSetting) {
  // The whole text must be a number that fits 32 unsigned bits: 0 and 4294967295 are taken as they
  // are, while one more, a sign or trailing letters bring back the default.
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 65'536}, {"1000", 1000}, {"0", 0}, {"4294967295", 4'294'967'295u}, {"x", 65'536},
      {"4294967296", 65'536}, {"-1", 65'536}, {"12ab", 65'536},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    SetChunkSize(text);
    EXPECT_EQ(GetDownloadChunkSize(), expected);
  }
  // Four of the texts are invalid; the empty one also gives the default but logs nothing.
  EXPECT_EQ(Count(LogText(), "Invalid chunk size in GET_CHUNK_SIZE: "), 4u);
  EXPECT_NE(LogText().find("Invalid chunk size in GET_CHUNK_SIZE: 4294967296"), std::string::npos);

  // The chunk size is read for every download.
  const std::string volume = RandomBytes(3000, 11);
  WriteAll(appliance_->VolumeFile(kVolume), volume);
  SetChunkSize("1000");
  DownloadResult r = Run(0, 3000, false);
  EXPECT_EQ(r.bytesDownloaded, 3000u);
  // Reaching the maximum ends the download by itself, so no fourth request is made to fetch an
  // empty answer.
  EXPECT_EQ(Gets().size(), 3u);
}

TEST_F(DownloadTest, FileErrors) {
  const std::string volume = RandomBytes(70'000, 13);
  WriteAll(appliance_->VolumeFile(kVolume), volume);
  auto pool = Pool();
  // Writes to this device fail as on a full disk. The status stays 0 because the request itself
  // succeeded; the failed write shows in the byte count and the log.
  DownloadResult full = BackupAgentDl::DownloadToFile(kVolume, *pool, L"/dev/full", 0, 70'000, false);
  EXPECT_EQ(full.statusCode, 0);
  EXPECT_EQ(full.bytesDownloaded, 0u);
  EXPECT_NE(LogText().find("BackupAgentDl::WriteContents: WriteFile failed (0x00000070, write=65536, wrote=0)"),
            std::string::npos);

  DownloadResult missing =
      BackupAgentDl::DownloadToFile(kVolume, *pool, (Folder() / "no-such-dir" / "f").wstring(), 0, 10, false);
  EXPECT_EQ(missing.statusCode, 1);
  EXPECT_EQ(missing.bytesDownloaded, 0u);
  EXPECT_NE(LogText().find("BackupAgentDl::DownloadToFile: CreateFileW failed (0x00000002)"), std::string::npos);
}

// A chunk size above one block: the protocol's binary cap rises to it, so each answer is read whole.
TEST_F(DownloadTest, AChunkSizeAboveOneBlockRaisesTheBinaryCap) {
  const std::string volume = RandomBytes(262'144, 12);
  WriteAll(appliance_->VolumeFile(kVolume), volume);
  SetChunkSize("131072");
  DownloadResult r = Run(0, 262'144, false);
  EXPECT_EQ(r.statusCode, 0) << LogText();
  EXPECT_EQ(r.bytesDownloaded, 262'144u);
  // Two requests of 131072 bytes cover the volume, which shows that the larger chunk was asked for
  // and not split into default ones.
  EXPECT_EQ(Gets().size(), 2u);
  EXPECT_TRUE(ReadAll(target_) == volume);
}

}  // namespace
