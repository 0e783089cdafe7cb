// The data channel against the appliance stand-in over TLS on loopback: connecting the pool with
// authorization and compression set-up, the reconnection rule on the clock seam, the block send's
// change decision, and the failure scheme of every operation.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "protocol/connection/tests/conn_test_support.h"
#include "protocol/buffers/compressor_factories.h"
#include "protocol/buffers/tests/test_owner.h"
#include "testbed/files/whole_file.h"
#include "winsim/clock/clock.h"

namespace {

using conn_test::ConnTest;
using testbed::Reaction;

// The length of this id, five characters, enters the byte counts expected in BytesCountedPerCall.
constexpr char kVolume[] = "vol-1";

// A fixed seed gives the same bytes on every run, and the tests use different seeds where blocks
// must differ. Such bytes do not shrink under compression, which the plain-put case relies on.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Walks the offered list in its own order, not in the order of the compressor table. A non-empty
// algorithm restricts the choice to that name, names without a factory are skipped, and level 0
// means the entry's default. For example, {"lz4", "zstd"} with no algorithm and level 0 gives zstd
// at level 3. Null means that nothing matched and blocks go uncompressed.
std::unique_ptr<Compressor::ICompressor> ChooseByName(const std::string& algorithm, std::uint32_t level,
                                                      const std::vector<std::string>& list) {
  for (const std::string& name : list) {
    if (!algorithm.empty() && name != algorithm) continue;
    if (const CompressorFactoryEntry* entry = FindCompressorFactory(name))
      return entry->factory(level ? static_cast<std::int32_t>(level) : entry->defaultLevel);
  }
  return nullptr;
}

class DataChannelTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    SetConnections(2);
    StartAppliance();
  }

  void SetConnections(int count) {
    testbed::WriteAll(Folder() / "rezeze.cfg", "NUM_CONNECTIONS=" + std::to_string(count) + "\n");
  }

  // Needs a started appliance, because it reads the agent port from it. Without a perm id Connect
  // makes no authorize call. Compression is left for the test to switch on.
  TransferSettings Transfer(const std::string& perm = {}) const {
    TransferSettings settings;
    settings.host = "localhost";
    settings.port = appliance_->AgentPort();
    settings.permId = perm;
    settings.flushSupported = true;
    return settings;
  }

  CSafeClient<BackupManagerClientEx> ManagerClient() {
    return CreateBackupManagerSafeClient(Settings(appliance_->ManagerPort()), nullptr);
  }

  // The manager client passed here is empty, so the rule that gives up while BackupManager answers
  // has nobody to ask; a test of that rule calls Configure again with ManagerClient(). The chooser
  // is installed before Connect, which is when the compressors are picked.
  std::unique_ptr<BufferManager> Pool() {
    auto pool = std::make_unique<BufferManager>();
    pool->SetCompressorChooser(&ChooseByName);
    pool->Configure(serviceStop_, CSafeClient<BackupManagerClientEx>());
    return pool;
  }

  // A buffer of a connected pool, filled with one block of `bytes` at block `block`.
  AsyncOverLapped* Block(BufferManager& pool, TestOwner* owner, std::int64_t block, const std::string& bytes) {
    // The caller must give the buffer back with PutBuffer. The bytes are copied without a length
    // check, so they must fit in the 65536-byte area.
    AsyncOverLapped* buffer = pool.GetBuffer();
    std::memcpy(buffer->area(), bytes.data(), bytes.size());
    buffer->m_length = static_cast<std::uint32_t>(bytes.size());
    // Block 3 lies at offset 196608. A negative block stands for data outside the volume's blocks
    // and is written at offset 0.
    buffer->m_offset = block < 0 ? 0 : block * 65536;
    buffer->m_startOffset = 0;
    buffer->dataRequest.volumeId = kVolume;
    if (owner) owner->AttachBuffer(buffer, block);
    return buffer;
  }

  // Copies the matching entries in journal order. The journal keeps growing during a test, so
  // table-driven tests compare the count before and after a row.
  std::vector<testbed::JournalEntry> Calls(const std::string& method) const {
    std::vector<testbed::JournalEntry> out;
    for (auto& e : appliance_->Journal())
      if (e.method == method) out.push_back(e);
    return out;
  }

  // Connect on a thread under a manual clock; `whileConnecting` runs on this thread until Connect
  // returns (it is told whether it has). The clock's advances that `whileConnecting` made are counted.
  bool ConnectUnderClock(BufferManager& pool, const std::function<bool(winsim::ManualClock&)>& step) {
    // The connecting thread writes `connected` before it sets `done`, and this thread reads it
    // after the join, so the plain bool needs no lock of its own.
    std::atomic<bool> done{false};
    bool connected = true;
    // Made before the thread starts, so that the first reconnection wait already runs on manual
    // time, and destroyed after the join.
    winsim::ManualClock clock;
    std::thread connect([&] {
      connected = pool.Connect(Transfer());
      done = true;
    });
    // The loop itself never sleeps, so a step has to block briefly or yield. A step returning true
    // counts as one wait that was run out.
    while (!done.load())
      if (step(clock)) ++advances_;
    connect.join();
    return connected;
  }

  // A step that ends the first reconnection wait with `stop`.
  static std::function<bool(winsim::ManualClock&)> StopAtFirstWait(std::function<void()> stop) {
    // The stop is called once, and the flag lives inside the lambda between calls. Returning false
    // keeps advances_ at zero, because this step moves no time.
    return [stop = std::move(stop), stopped = false](winsim::ManualClock& clock) mutable {
      // Waiting until Connect really sleeps on the clock makes the test cover the end of a wait,
      // not a stop noticed before the first attempt.
      if (!stopped && clock.Waiting() > 0) {
        stop();
        stopped = true;
      }
      std::this_thread::yield();
      return false;
    };
  }

  // Manual reset keeps the stop signalled once it is set, so later waits in the same test end at
  // once as well.
  winsim::Event serviceStop_{winsim::Event::ResetMode::kManual, false};
  int advances_ = 0;
};

TEST_F(DataChannelTest, ConnectOpensOneAuthorizedConnectionPerBuffer) {
  SetConnections(5);
  auto pool = Pool();
  TransferSettings settings = Transfer("perm-1");
  settings.useCompression = true;
  ASSERT_TRUE(pool->Connect(settings));
  EXPECT_TRUE(pool->transferActive());
  EXPECT_EQ(appliance_->AcceptedConnections("BackupAgent"), 5u);
  auto authorizations = Calls("authorize");
  ASSERT_EQ(authorizations.size(), 5u);
  for (const auto& call : authorizations) EXPECT_EQ(call.Arg("perm"), "perm-1");
  // The methods are asked for once for the whole pool, although the five buffers each get a
  // compressor.
  EXPECT_EQ(Calls("getCompressionMethods").size(), 1u);
  for (AsyncOverLapped* buffer : pool->allBuffers()) {
    ASSERT_NE(buffer->compressor, nullptr);
    EXPECT_EQ(buffer->compressor->name(), "zstd");
    // These settings name no level, so this is the default of the zstd entry.
    EXPECT_EQ(buffer->compressor->level(), 3);
    EXPECT_TRUE(buffer->flushSupported);
  }
  EXPECT_EQ(Count(LogText(), "ReconnectTransport(): successfully connected to cloudserver (localhost)\r\n"), 5u);
}

TEST_F(DataChannelTest, AuthorizationRows) {
  struct Case {
    const char* name;
    std::string perm;
    std::optional<Reaction> reaction;
    bool connected;
    std::size_t calls;
    const char* line;
  };
  const Case cases[] = {
      {"no perm id", "", std::nullopt, true, 0, "successfully connected to cloudserver (localhost)"},
      {"refused", "perm-x", Reaction::Value("false"), false, 1, "   ERROR: Authorization to server (localhost) failed.\r\n"},
      {"appliance error", "perm-x", Reaction::Invalid(5, "no such perm"), false, 1,
       "   ERROR: Authorization failed, server (localhost) says: no such perm.\r\n"},
  };
  SetConnections(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the reaction of the row before, so that it cannot answer this row's authorize call.
    appliance_->ClearScript();
    const std::size_t before = Calls("authorize").size();
    if (c.reaction) appliance_->Script("authorize", *c.reaction);
    auto pool = Pool();
    EXPECT_EQ(pool->Connect(Transfer(c.perm)), c.connected);
    EXPECT_EQ(Calls("authorize").size() - before, c.calls);
    EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    // A connection whose authorization fails is dropped, so the buffer must not be left with a
    // usable transport.
    EXPECT_EQ(pool->allBuffers()[0]->m_transport != nullptr, c.connected);
  }
  EXPECT_EQ(LogText().find("perm-x"), std::string::npos);  // the credential is never logged
}

// While BackupManager answers, the third refused data connection in a row ends the reconnection.
TEST_F(DataChannelTest, DataServerDownWhileManagerAnswersGivesThreeAttemptsAndTwoWaits) {
  SetConnections(1);
  auto pool = Pool();
  CSafeClient<BackupManagerClientEx> manager = ManagerClient();
  ASSERT_TRUE(manager);
  // Replaces the empty manager client from Pool(). With a working one, Connect can tell a dead
  // data server from an appliance that is away altogether.
  pool->Configure(serviceStop_, manager);
  appliance_->SetAgentDown(true);
  EXPECT_FALSE(ConnectUnderClock(*pool, [](winsim::ManualClock& clock) {
    // The 100 ms are real time: if nothing is waiting by then the step returns false, and the loop
    // checks again whether Connect has returned.
    return clock.AdvanceToNextDeadline(1, std::chrono::milliseconds(100));
  }));
  EXPECT_EQ(advances_, 2);
  // Three attempts were taken from the default of 64. The third refusal ends the reconnection
  // without a wait, hence two advances and two retry lines.
  EXPECT_EQ(pool->allBuffers()[0]->attemptsLeft, 61);
  EXPECT_EQ(Count(LogText(), "Cannot reach the data server (localhost). Check the firewall settings. Will retry in 10s: "),
            2u);
  EXPECT_EQ(Count(LogText(), " WARN: Appliance is available, but data server is down - need restart\r\n"), 1u)
      << LogText();
  EXPECT_EQ(Count(LogText(), "ReconnectTransport(): failed to connect cloudserver (localhost)\r\n"), 1u);
  EXPECT_EQ(appliance_->AcceptedConnections("BackupAgent"), 0u);
}

// The service's stop ends a reconnection wait at once; nothing more is tried.
TEST_F(DataChannelTest, ServiceStopEndsTheReconnectionWait) {
  SetConnections(1);
  auto pool = Pool();
  appliance_->SetAgentDown(true);
  EXPECT_FALSE(ConnectUnderClock(*pool, StopAtFirstWait([this] { serviceStop_.Set(); })));
  // One attempt out of 64 was used: the stop came during the wait that followed it, and no second
  // attempt was made.
  EXPECT_EQ(pool->allBuffers()[0]->attemptsLeft, 63);
  EXPECT_EQ(Count(LogText(), "Cannot reach the data server"), 1u);
}

// The end of the manager ends a reconnection wait at once.
TEST_F(DataChannelTest, DestroyInstanceEndsAReconnectionWait) {
  SetConnections(1);
  // The process-wide instance is used instead of Pool() because DestroyInstance acts on that slot.
  // The local shared_ptr keeps the manager alive while Connect is still running in it.
  std::shared_ptr<BufferManager> pool = BufferManager::GetInstance();
  appliance_->SetAgentDown(true);
  EXPECT_FALSE(ConnectUnderClock(*pool, StopAtFirstWait([] { BufferManager::DestroyInstance(); })));
  EXPECT_EQ(pool->allBuffers()[0]->attemptsLeft, 63);
  EXPECT_NE(BufferManager::GetInstance(), pool);
  // The check above has just filled the slot again, so it is emptied for the tests that follow.
  BufferManager::DestroyInstance();
}

TEST_F(DataChannelTest, ConnectionLostIsReportedToTheOwner) {
  // The pool is never connected: the report needs a buffer with an owner, not a connection.
  auto pool = Pool();
  TestOwner owner;
  AsyncOverLapped* buffer = pool->GetBuffer();
  owner.AttachBuffer(buffer, 4);
  buffer->OnConnectionLost("socket closed");
  // The second report changes nothing. The owner keeps the text of the first, and the log line
  // appears once.
  buffer->OnConnectionLost("again");
  EXPECT_EQ(owner.GetState(), 5);
  EXPECT_TRUE(owner.StopRequested());
  // The owner's wake event must be signalled too, otherwise a thread sleeping on it would not
  // notice the stop. A wait of 0 just polls.
  EXPECT_EQ(owner.WakeEvent().Wait(0), winsim::kWaitObject0);
  EXPECT_EQ(owner.GetError(), "==>Data transmission lost server connection. socket closed \r\n");
  EXPECT_EQ(Count(LogText(), "   ERROR: Data transmission lost server connection. TException: socket closed\r\n"), 1u);
  pool->PutBuffer(buffer);
}

TEST_F(DataChannelTest, SendDataDecisionTable) {
  auto pool = Pool();
  ASSERT_TRUE(pool->Connect(Transfer()));
  const std::string same = RandomBytes(65536, 1);
  const std::string fresh = RandomBytes(65536, 2);
  TestOwner owner;
  // Block 0 will be sent with exactly these bytes, so its digest matches and no put is made. Block
  // 1 carries the same bytes but has no known digest, so it must go out.
  owner.StoreDigest(0, TestOwner::Digest(same.data(), same.size()));  // unchanged
  owner.StoreDigest(1, BlockDigest{});                                // no digest known
  struct Case {
    const char* name;
    std::int64_t block;
    const std::string* bytes;
    bool sent;
    bool cached;
  };
  const Case cases[] = {
      {"equal digest", 0, &same, false, true},
      {"stored zero digest", 1, &same, true, true},
      {"new block", 2, &fresh, true, true},
      {"not a volume block", -1, &fresh, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t puts = Calls("put").size();
    const std::size_t cached = owner.cached_.size();
    AsyncOverLapped* buffer = Block(*pool, &owner, c.block, *c.bytes);
    EXPECT_EQ(buffer->sendData(), 0);
    pool->PutBuffer(buffer);
    EXPECT_EQ(Calls("put").size() - puts, c.sent ? 1u : 0u);
    EXPECT_EQ(owner.cached_.size() - cached, c.cached ? 1u : 0u);
    if (c.block >= 0) {
      // The owner is told that the block is done even when the put was skipped, as for block 0;
      // otherwise its record of finished blocks would have a gap.
      EXPECT_EQ(owner.sent_.count(c.block), 1u);
    }
    if (c.sent) {
      const std::string described = Calls("put").back().Arg("volumeData");
      // Data outside the volume's blocks travels with an empty hash, while a volume block must
      // carry one.
      EXPECT_EQ(described.find("dataHash=)") != std::string::npos, c.block < 0) << described;
      EXPECT_NE(described.find("dataLen=65536"), std::string::npos) << described;
    }
  }
  // Hashes are queued for the blocks that were sent. Block 0 was unchanged, and block -1 is not a
  // volume block.
  EXPECT_EQ(owner.queued_, (std::vector<std::int64_t>{1, 2}));
  const std::string image = appliance_->VolumeBytes(kVolume);
  EXPECT_TRUE(image.substr(0, 65536) == fresh);  // block -1 wrote offset 0 last
  // Block 1 arrived although its bytes equal those of the skipped block 0: the comparison is per
  // block position.
  EXPECT_TRUE(image.substr(65536, 65536) == same);
  EXPECT_TRUE(image.substr(2 * 65536, 65536) == fresh);
  EXPECT_EQ(owner.GetState(), 0);
}

TEST_F(DataChannelTest, SendDataFailuresFailTheOwner) {
  auto pool = Pool();
  ASSERT_TRUE(pool->Connect(Transfer()));
  const std::string bytes = RandomBytes(65536, 3);
  struct Case {
    const char* name;
    std::optional<Reaction> reaction;
    bool cacheOk;
    std::int32_t queueResult;
    std::int32_t result;
    const char* error;
    const char* line;
  };
  // For put the answer true is the failure, unlike truncate, flush and punchMany, where false is
  // the refusal. The appliance error row shows the offset of block 3 as 3 * 65536 = 196608. The
  // last two rows leave put alone and fail on the owner's side, in the cache or the hash queue.
  const Case cases[] = {
      {"put answers true", Reaction::Value("true"), true, 0, 1, "==>vol-1: send data failed. (block: 3)", nullptr},
      {"appliance error", Reaction::Invalid(2, "disk full"), true, 0, 1, "==>disk full",
       "   ERROR: Appliance Error: disk full len: 65536 offset: 196608 startOffset: 0 file: vol-1 \r\n"},
      {"cache write fails", std::nullopt, false, 0, 1, "==>Local cache \"putBlock\" failed", nullptr},
      {"hash queue fails", std::nullopt, true, 1, 1, "==>vol-1: queue hash failed. (block: 3)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appliance_->ClearScript();
    if (c.reaction) appliance_->Script("put", *c.reaction);
    // A new owner per row, since the state, the stop request and the error text would otherwise
    // carry over.
    TestOwner owner;
    owner.cacheResult_ = c.cacheOk;
    owner.queueResult_ = c.queueResult;
    AsyncOverLapped* buffer = Block(*pool, &owner, 3, bytes);
    EXPECT_EQ(buffer->sendData(), c.result);
    pool->PutBuffer(buffer);
    // State 4 marks a failed operation on a working connection; a lost connection gives 5.
    EXPECT_EQ(owner.GetState(), 4);
    EXPECT_TRUE(owner.StopRequested());
    EXPECT_EQ(owner.GetError(), c.error);
    if (c.line) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
  }
}

TEST_F(DataChannelTest, CompressibleBlocksGoCompressedOthersPlain) {
  auto pool = Pool();
  TransferSettings settings = Transfer();
  settings.useCompression = true;
  ASSERT_TRUE(pool->Connect(settings));
  const std::string text(65536, 'a');
  // The compressor refuses data that does not get smaller, so this block falls back to a plain
  // put.
  const std::string noise = RandomBytes(65536, 4);
  TestOwner owner;
  for (std::int64_t block : {0, 1}) {
    AsyncOverLapped* buffer = Block(*pool, &owner, block, block == 0 ? text : noise);
    EXPECT_EQ(buffer->sendData(), 0);
    pool->PutBuffer(buffer);
  }
  auto compressed = Calls("putCompressed");
  ASSERT_EQ(compressed.size(), 1u);
  EXPECT_EQ(compressed[0].Arg("algorithm"), "zstd");
  EXPECT_EQ(compressed[0].Arg("level"), "3");
  auto plain = Calls("put");
  ASSERT_EQ(plain.size(), 1u);
  // The plain put is the second block: offset 65536 is block 1, the noise.
  EXPECT_NE(plain[0].Arg("volumeData").find("dataLen=65536, dataOffset=65536"), std::string::npos);
  const std::string image = appliance_->VolumeBytes(kVolume);
  // The volume holds the original bytes of both blocks, so the compressed one was unpacked on
  // arrival.
  EXPECT_TRUE(image == text + noise);
}

// A dropped connection is reopened and the block sent again; without a data server it is lost.
TEST_F(DataChannelTest, TransportDropReconnectsAndResends) {
  SetConnections(1);
  auto pool = Pool();
  ASSERT_TRUE(pool->Connect(Transfer()));
  const std::string bytes = RandomBytes(65536, 5);
  TestOwner owner;
  // The reaction serves one call: the first put loses its connection, and the resend on the new
  // one is answered normally.
  appliance_->Script("put", Reaction::Close());
  AsyncOverLapped* buffer = Block(*pool, &owner, 7, bytes);
  EXPECT_EQ(buffer->sendData(), 0);
  pool->PutBuffer(buffer);
  EXPECT_EQ(appliance_->PutCount(kVolume, 7 * 65536), 2);  // the dropped answer and the resend
  EXPECT_EQ(Calls("put").size(), 2u);
  EXPECT_TRUE(appliance_->VolumeBytes(kVolume).substr(7 * 65536) == bytes);
  EXPECT_EQ(Count(LogText(), "ReconnectTransport() sendData error: "), 1u);
  // Both the cache write and the put are repeated after a reconnection, so the owner must accept
  // the same block twice.
  EXPECT_EQ(owner.cached_.size(), 2u);  // the whole operation ran again

  appliance_->Script("put", Reaction::Close());
  appliance_->SetAgentDown(true);
  // The stop stays signalled from here on, so this part has to come last in the test.
  serviceStop_.Set();  // no waiting for a data server that stays away
  buffer = Block(*pool, &owner, 8, bytes);
  // Result 2 means that the connection was given up, as opposed to 1 for a failure the appliance
  // or the owner reported.
  EXPECT_EQ(buffer->sendData(), 2);
  pool->PutBuffer(buffer);
  EXPECT_EQ(owner.GetState(), 5);
  EXPECT_NE(owner.GetError().find("==>Data transmission lost server connection. "), std::string::npos);
}

TEST_F(DataChannelTest, OperationFailureRows) {
  auto pool = Pool();
  ASSERT_TRUE(pool->Connect(Transfer()));
  struct Case {
    const char* name;
    const char* method;
    Reaction reaction;
    std::int32_t result;
    const char* line;
  };
  // A refusal, an appliance error or an unknown method gives 1. Another application error, as in
  // the row with code 6, is treated like a lost connection and gives 2. A null line means that the
  // row checks the result alone.
  const Case cases[] = {
      {"truncate refused", "truncate", Reaction::Value("false"), 1, nullptr},
      {"truncate error", "truncate", Reaction::Invalid(3, "bad"), 1, "   ERROR: Truncate appliance error: 3. (bad) \r\n"},
      {"truncate unknown", "truncate", Reaction::UnknownMethod(), 1, nullptr},
      {"flush refused", "flush", Reaction::Value("false"), 1, nullptr},
      {"flush error", "flush", Reaction::Invalid(4, "busy"), 1, "   ERROR: Flush appliance error: 4. (busy) \r\n"},
      {"flush unknown", "flush", Reaction::UnknownMethod(), 1, "   ERROR: Remote flush was attempted and failed. (message="},
      {"flush other application error", "flush", Reaction::AppException(6, "internal"), 2,
       "   ERROR: Data transmission lost server connection. TException: internal"},
      {"punchMany refused", "punchMany", Reaction::Value("false"), 1, nullptr},
      {"punchMany error", "punchMany", Reaction::Invalid(5, "no"), 1, "   ERROR: punchMany() appliance error: 5. (no) \r\n"},
      {"punchMany unknown", "punchMany", Reaction::UnknownMethod(), 1, "punchMany() command is not available. (message="},
      {"methods error", "getCompressionMethods", Reaction::Invalid(6, "off"), 1,
       "   ERROR: getCompressionMethods() appliance error: off. (6) \r\n"},
      {"methods unknown", "getCompressionMethods", Reaction::UnknownMethod(), 1,
       "getCompressionMethods() command is not available. (message="},
      {"get error", "get", Reaction::Invalid(7, "gone"), 1, "   ERROR: get() appliance error: 7. (gone) \r\n"},
      {"get unknown", "get", Reaction::UnknownMethod(), 1, "get() command is not available. (message="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appliance_->ClearScript();
    appliance_->Script(c.method, c.reaction);
    TestOwner owner;
    AsyncOverLapped* buffer = pool->GetBuffer();
    // The owner is set directly because these operations concern no block, so there is no block
    // number to attach.
    buffer->transmitter = &owner;
    buffer->truncateRequest.volumeId = kVolume;
    buffer->flushVolumeId = kVolume;
    // Truncate takes its new length from this field, which the check after the loop reads back as
    // length=4096.
    buffer->m_offset = 4096;
    // No operation is expected to return -1, so a row whose method matches none of the branches
    // below fails.
    std::int32_t result = -1;
    const std::string method = c.method;
    if (method == "truncate") result = buffer->sendTruncate();
    if (method == "flush") result = buffer->sendFlush();
    // The request can stay at its defaults, as the scripted reaction decides the answer.
    if (method == "punchMany") result = buffer->sendPunchMany(rezeze::PunchMany());
    if (method == "getCompressionMethods") {
      std::vector<std::string> methods;
      result = buffer->getCompressionMethods(methods);
    }
    if (method == "get") {
      rezeze::Get request;
      request.__set_volumeId(kVolume);
      request.__set_dataLen(65536);
      result = buffer->getData(request, false);
    }
    EXPECT_EQ(result, c.result);
    if (c.line) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
    // An appliance error on flush must also fail the owner, not just return 1, because data
    // already sent may not have been written through.
    if (method == "flush" && c.result == 1 && c.reaction.kind == Reaction::Kind::Invalid) {
      EXPECT_EQ(owner.GetState(), 4);
      EXPECT_EQ(owner.GetError(), "==>Flush appliance error: 4. (busy) \r\n");
    }
    pool->PutBuffer(buffer);
    // A buffer whose connection was given up reconnects for the next row.
    for (AsyncOverLapped* each : pool->allBuffers())
      if (!each->m_transport) {
        // Any of the pool's buffers may be handed out for the next row, so the whole pool is
        // checked, not just the one used here.
        ASSERT_TRUE(each->ReconnectTransport(""));
      }
  }
  // Flush with flush unsupported makes no call.
  const std::size_t flushes = Calls("flush").size();
  AsyncOverLapped* buffer = pool->GetBuffer();
  // PutBuffer does not restore this flag, so the check comes after the flush rows, which need it
  // set.
  buffer->flushSupported = false;
  EXPECT_EQ(buffer->sendFlush(), 0);
  pool->PutBuffer(buffer);
  EXPECT_EQ(Calls("flush").size(), flushes);
  // The truncate sends the buffer's offset as the length.
  auto truncates = Calls("truncate");
  ASSERT_FALSE(truncates.empty());
  EXPECT_NE(truncates.back().Arg("trunc").find("length=4096"), std::string::npos) << truncates.back().Arg("trunc");
}

// get's transport failure with "unexpected eof" logs the shadow copy line and still reconnects. The
// stand-in closes its connections cleanly, so the TLS library's text comes from a client of the seam.
class EofOnceClient : public rezeze::BackupAgentNull {
 public:
  // The counter is held by reference and shared by every client the connector makes. A counter
  // inside the client would start again after the reconnection and fail the repeated call as well.
  explicit EofOnceClient(std::shared_ptr<rezeze::BackupAgentIf> real, std::atomic<int>& failures)
      : real_(std::move(real)), failures_(failures) {}
  // Just get is passed on to the real client; the other calls end in the generated null
  // implementation and never reach the appliance.
  void get(rezeze::Data& answer, const rezeze::Get& params, bool allowDirty) override {
    // fetch_sub returns the value before the subtraction. Starting from 1, the first call sees 1
    // and throws; the next sees 0 and goes through.
    if (failures_.fetch_sub(1) > 0)
      throw apache::thrift::transport::TTransportException("SSL_read: error code: unexpected eof while reading");
    real_->get(answer, params, allowDirty);
  }

 private:
  std::shared_ptr<rezeze::BackupAgentIf> real_;
  std::atomic<int>& failures_;
};

TEST_F(DataChannelTest, GetUnexpectedEofLogsTheShadowCopyLineAndReconnects) {
  SetConnections(1);
  auto pool = Pool();
  std::atomic<int> failures{1};
  // The connector must be set before Connect, so that the first connection and the reopened one
  // both get the wrapped client.
  pool->SetDataConnector([&](const ConnectionSettings& settings) -> std::shared_ptr<rezeze::BackupAgentIf> {
    return std::make_shared<EofOnceClient>(settings.CreateBackupAgentClient(), failures);
  });
  ASSERT_TRUE(pool->Connect(Transfer()));
  // The volume's file is written directly, so there is something to read without a send first.
  testbed::WriteAll(appliance_->VolumeFile(kVolume), std::string(4096, 'v'));
  AsyncOverLapped* buffer = pool->GetBuffer();
  rezeze::Get request;
  request.__set_volumeId(kVolume);
  request.__set_dataLen(4096);
  // Success here means that the failed get was repeated on the new connection; the caller sees no
  // sign of the drop.
  EXPECT_EQ(buffer->getData(request, false), 0);
  EXPECT_EQ(buffer->data().data, std::string(4096, 'v'));
  pool->PutBuffer(buffer);
  EXPECT_EQ(Count(LogText(), "   ERROR: Volume Shadow Copy was deleted prior to completion of backup.Review Shadow "
                             "Storage settingsand available shadow storage space."),
            1u)
      << LogText();
  EXPECT_EQ(Count(LogText(), "ReconnectTransport() getData error: SSL_read: error code: unexpected eof"), 1u);
}

TEST_F(DataChannelTest, BytesCountedPerCall) {
  auto pool = Pool();
  TransferSettings settings = Transfer();
  ASSERT_TRUE(pool->Connect(settings));
  std::vector<std::int64_t> counted;
  std::mutex countedMutex;
  // Installed after Connect, so that just the four calls below are counted.
  pool->SetNetworkCounterForTesting([&](std::int64_t bytes) {
    std::lock_guard<std::mutex> hold(countedMutex);
    counted.push_back(bytes);
  });
  TestOwner owner;
  const std::string bytes = RandomBytes(65536, 6);
  AsyncOverLapped* buffer = Block(*pool, &owner, 0, bytes);
  ASSERT_EQ(buffer->sendData(), 0);
  pool->PutBuffer(buffer);
  // Without an owner and outside the volume's blocks no hash is sent, so the 32 digest bytes are
  // missing from this count.
  buffer = Block(*pool, nullptr, -1, bytes.substr(0, 1000));
  ASSERT_EQ(buffer->sendData(), 0);
  rezeze::Get request;
  request.__set_volumeId(kVolume);
  request.__set_dataLen(4096);
  ASSERT_EQ(buffer->getData(request, false), 0);
  pool->PutBuffer(buffer);
  buffer = Block(*pool, nullptr, -1, std::string(65536, 'c'));
  // The pool was connected without compression, so this one buffer is given a compressor by hand.
  buffer->compressor = FindCompressorFactory("zstd")->factory(3);
  ASSERT_EQ(buffer->sendData(), 0);
  pool->PutBuffer(buffer);
  auto compressed = Calls("putCompressed");
  ASSERT_EQ(compressed.size(), 1u);
  const std::string described = compressed[0].Arg("volumeData");
  // The 6 skips "data=<" itself; the number up to the next space is the length of the compressed
  // data, which is read back instead of fixed because it depends on the library.
  const std::size_t at = described.find("data=<") + 6;
  const std::int64_t compressedLength = std::stoll(described.substr(at, described.find(' ', at) - at));
  const std::int64_t volumeIdLength = 5;
  // A put counts data, hash, volume id and 16 more: 65536 + 32 + 5 + 16 = 65589, then 1000 + 0 + 5
  // + 16 = 1021. The get counts 4096 + 2 * 5 + 64 = 4170. The last entry counts the compressed
  // length, not the 65536 bytes before compression, so the speed limit sees what really crosses
  // the network.
  EXPECT_EQ(counted, (std::vector<std::int64_t>{65536 + 32 + volumeIdLength + 16, 1000 + 0 + volumeIdLength + 16,
                                                 4096 + 2 * volumeIdLength + 64,
                                                 compressedLength + 0 + volumeIdLength + 16}));
}

}  // namespace
