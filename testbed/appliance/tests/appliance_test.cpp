// Both services of the stand-in through the real generated clients over TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thrift/TApplicationException.h>

#include <random>
#include <set>
#include <thread>

#include "appliance.h"
#include "block_codec.h"
#include "journal_checks.h"
#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tls_client.h"
#include "volume_store.h"

namespace testbed {
namespace {

// mt19937 gives the same sequence for a seed on every platform, so a failure can be repeated
// exactly. Tests use different seeds where blocks must differ in content.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Builds a block whose length and digest match its bytes. Tests that send compressed data replace
// data and dataLen afterwards but keep dataHash, which must stay the digest of the uncompressed
// bytes. The digest does not cover the offset.
rezeze::Data Block(const std::string& volume, int64_t offset, const std::string& bytes, bool withDigest = true) {
  rezeze::Data data;
  data.volumeId = volume;
  data.data = bytes;
  data.dataLen = static_cast<int64_t>(bytes.size());
  data.dataOffset = offset;
  if (withDigest) data.dataHash = BlockDigest(bytes);
  return data;
}

class ApplianceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplianceOptions options;
    options.stateDir = dir_;
    options.journalFile = dir_ / "journal.jsonl";
    appliance_ = std::make_unique<ApplianceStandIn>(options);
    appliance_->Start();
    ca_ = appliance_->Pki()->caCert.string();
  }
  ManagerConnection Manager() { return OpenManager(ca_, appliance_->ManagerPort()); }
  AgentConnection Agent() { return OpenAgent(ca_, appliance_->AgentPort()); }

  const TempDir folder_{"appliance"};  // outlives the stand-in, which writes into it until it stops
  // Initialised from folder_, so it has to stay declared below it.
  const std::filesystem::path dir_ = folder_.path();
  std::unique_ptr<ApplianceStandIn> appliance_;
  std::string ca_;
};

// Calls each method of both services at least once, then compares what was stored and journaled.
// The steps build on each other: later checks count the calls and bytes of earlier ones, so an
// added or removed call can change the expectations at the end.
TEST_F(ApplianceTest, EveryMethodAnswersOverTlsAndIsJournaled) {
  EXPECT_GE(appliance_->ManagerPort(), 9090);
  EXPECT_LE(appliance_->ManagerPort(), 10000);
  auto m = Manager();
  auto& bm = *m.client;
  const std::string perm = "perm-secret", uuid = "6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de";

  std::string text;
  bm.getUuid(text);
  EXPECT_EQ(text, uuid);
  // False before the registration and true after it, with nothing else in between that could
  // change the answer.
  EXPECT_FALSE(bm.isRegistered(perm, uuid));
  rezeze::ProtectedSystem system;
  system.uuid = uuid;
  system.systemName = "host-1";
  bm.registerProtectedSystem(text, "", system, "", "reg-secret");
  EXPECT_EQ(text, uuid);  // appliance mode answers the GUID
  EXPECT_TRUE(bm.isRegistered("", uuid));
  appliance_->WithState([](ManagerState& s) { s.passphrase = "device passphrase"; });
  bm.getDeviceEncryptionPassphrase(text, perm, uuid);
  EXPECT_EQ(text, "device passphrase");
  // 8 GiB. The LL suffix is needed, as the value does not fit a 32-bit int.
  system.ramCapacity = 8LL << 30;
  EXPECT_TRUE(bm.updateProtectedSystem(perm, system));
  rezeze::ProtectedSystem back;
  bm.getProtectedSystem(back, perm, uuid);
  EXPECT_EQ(back, system);
  EXPECT_TRUE(bm.checkin(perm, uuid));
  rezeze::VolumeTransferServer server;
  bm.startBackup(server, perm, uuid);
  EXPECT_EQ(server.ipAddress, "127.0.0.1");
  EXPECT_EQ(server.port, appliance_->AgentPort());
  EXPECT_TRUE(bm.backupCompleteCheck(perm, uuid));
  EXPECT_TRUE(bm.backupComplete(perm, uuid, true, ""));
  rezeze::WorkMessage job;
  job.msgId = rezeze::WorkMessageType::FULL_BACKUP;
  job.params = {{"volumes", "C:"}};
  appliance_->WithState([&](ManagerState& s) { s.jobs.push_back(job); });
  rezeze::WorkMessage pending;
  // The first call takes the job off the queue, so the second finds it empty and gets NO_OP rather
  // than an error.
  bm.getPendingJob(pending, perm, uuid);
  EXPECT_EQ(pending, job);
  bm.getPendingJob(pending, perm, uuid);
  EXPECT_EQ(pending.msgId, rezeze::WorkMessageType::NO_OP);
  bm.percentageComplete(perm, uuid, 42);
  bm.ping(text, "Ping");
  EXPECT_EQ(text, "Ping");
  rezeze::Volume volume;
  volume.uuid = "vol-1";
  std::string snapshot;
  bm.setLastSnapshotNames(snapshot, perm, uuid, {volume});
  bm.getLastSnapshotName(text, perm, uuid);
  EXPECT_EQ(text, snapshot);
  std::vector<rezeze::SNAPSHOT_NAME> names;
  bm.getLastSnapshotNames(names, perm, uuid);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].volume_uuid, "vol-1");
  EXPECT_EQ(names[0].snapshot_name, snapshot);
  EXPECT_TRUE(bm.applianceCanVirtualize());
  bm.sendVolumeAlerts(perm, uuid, {"D:"}, {}, {"E:"}, true);
  rezeze::Cluster cluster;
  cluster.name = "cluster-1";
  // Two default disks are enough to show that a nested list survives the way there and back.
  cluster.disks.resize(2);
  bm.setClusterInfo(perm, uuid, cluster);
  rezeze::Cluster clusterBack;
  bm.getClusterInfo(clusterBack, perm, uuid);
  EXPECT_EQ(clusterBack, cluster);
  EXPECT_TRUE(bm.canTransferDumps());
  std::map<int32_t, int32_t> features;
  bm.getApplianceFeatures(features);
  EXPECT_EQ(features.size(), 9u);
  EXPECT_TRUE(bm.backupComplete2(perm, uuid, false, "VSS failed", true));
  bm.sendAgentConfiguration(perm, uuid, {{"LOCAL_CACHE_PASSWORD", "cache-secret"}, {"NUM_WORKERS", "8"}},
                            "NUM_WORKERS=8");
  bm.sendDiskMetadata(perm, uuid, {rezeze::DiskMetadata()});
  bm.getParamsJSON(text, perm, uuid);
  EXPECT_EQ(text, "{}");
  rezeze::LocalCacheVerificationStats stats;
  stats.status = rezeze::LocalCacheVerificationStatus::Success;
  bm.sendLocalCacheVerificationStats(perm, uuid, stats);

  auto a = Agent();
  auto& ba = *a.client;
  EXPECT_TRUE(ba.authorize(perm));
  ba.authorizeV2(text, perm);
  EXPECT_FALSE(text.empty());
  std::vector<std::string> methods;
  ba.getCompressionMethods(methods);
  EXPECT_EQ(methods, (std::vector<std::string>{"zstd", "zlib"}));
  // The first block fills 0 to 65536 of vol-1 and the second follows it, for a volume of 69632
  // bytes.
  const std::string first = RandomBytes(65536, 1), second = RandomBytes(4096, 2);
  EXPECT_FALSE(ba.put(Block("vol-1", 0, first)));  // false: accepted
  // Sends the same block as the put before it; the put count of 1 checked below shows that a test
  // put is not counted.
  EXPECT_FALSE(ba.testPut(Block("vol-1", 0, first)));
  rezeze::Data packed = Block("vol-1", 65536, second);
  packed.data = *CompressBlock("zstd", second, 3);
  packed.dataLen = static_cast<int64_t>(packed.data.size());
  EXPECT_FALSE(ba.putCompressed(packed, "zstd", 3));
  rezeze::DataList many;
  // With the zlib block that follows at 8192, vol-2 ends up as three copies of the same 4096
  // bytes.
  many.items = {Block("vol-2", 0, second), Block("vol-2", 4096, second)};
  EXPECT_FALSE(ba.putMany(many));
  rezeze::DataList manyPacked;
  rezeze::Data zlibBlock = Block("vol-2", 8192, second);
  zlibBlock.data = *CompressBlock("zlib", second, 6);
  zlibBlock.dataLen = static_cast<int64_t>(zlibBlock.data.size());
  manyPacked.items = {zlibBlock};
  EXPECT_FALSE(ba.putManyCompressed(manyPacked, "zlib", 6));
  rezeze::Punch punch;
  punch.volumeId = "vol-1";
  // This punch clears 4096 to 8192 and the punchMany below 8192 to 12288, which together are the
  // zeros written into expected.
  punch.offset = 4096;
  punch.length = 4096;
  EXPECT_TRUE(ba.punch(punch));
  rezeze::PunchMany punchMany;
  punchMany.volumeId = "vol-1";
  punchMany.elements.resize(1);
  punchMany.elements[0].offset = 8192;
  punchMany.elements[0].length = 4096;
  EXPECT_TRUE(ba.punchMany(punchMany));
  rezeze::Truncate truncate;
  truncate.volumeId = "vol-1";
  // 69632 is the length the volume already has, so this call must leave its content alone.
  truncate.length = 65536 + 4096;
  EXPECT_TRUE(ba.truncate(truncate));
  EXPECT_TRUE(ba.flush("vol-1"));

  std::string expected = first + second;
  std::fill(expected.begin() + 4096, expected.begin() + 12288, '\0');
  EXPECT_EQ(appliance_->VolumeBytes("vol-1"), expected);
  EXPECT_EQ(appliance_->VolumeBytes("vol-2"), second + second + second);
  rezeze::Get request;
  request.volumeId = "vol-1";
  request.dataOffset = 65536;
  // Asks for 65536 bytes where 4096 are left.
  request.dataLen = 65536;
  rezeze::Data got;
  ba.get(got, request, false);
  EXPECT_EQ(got.data, second);  // clipped at the volume's end
  EXPECT_EQ(got.dataLen, 4096);
  EXPECT_EQ(got.dataOffset, 65536);
  ba.getCompressed(got, request, "zstd", 3, false);
  EXPECT_EQ(got.dataLen, static_cast<int64_t>(got.data.size()));  // the compressed length
  EXPECT_EQ(DecompressBlock("zstd", got.data, 65536), second);
  ba.testGet(got, request);
  EXPECT_EQ(got.data, second);
  EXPECT_TRUE(ba.check());

  EXPECT_EQ(appliance_->PutCount("vol-1", 0), 1);
  EXPECT_EQ(appliance_->FlushCount("vol-1"), 1);

  // Every method is in the journal, with its arguments exact in memory.
  std::set<std::string> seen;
  // The service name is part of the key, so equal method names in both services would count
  // separately, while repeated calls count once. The 43 are 27 manager and 16 agent methods.
  for (const auto& entry : appliance_->Journal()) seen.insert(entry.service + "." + entry.method);
  EXPECT_EQ(seen.size(), 43u);
  auto journal = appliance_->Journal();
  auto registration = std::find_if(journal.begin(), journal.end(),
                                   [](const JournalEntry& e) { return e.method == "registerProtectedSystem"; });
  ASSERT_NE(registration, journal.end());
  EXPECT_EQ(registration->Arg("password"), "reg-secret");
  EXPECT_NE(registration->Arg("system").find("systemName=host-1"), std::string::npos);
  // The value sent through percentageComplete above, read from the state instead of the journal.
  EXPECT_EQ(appliance_->WithState([](ManagerState& s) { return s.lastPercentage; }), 42);

  // The journal file masks secrets and never holds block bytes.
  const std::string written = ReadAll(dir_ / "journal.jsonl");
  // A line for each call and one for its end.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2 * static_cast<long>(journal.size()));
  for (const char* secret : {"reg-secret", "perm-secret", "cache-secret"})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  // The plain configuration text stays readable, although the password sent in the same call is
  // masked.
  EXPECT_NE(written.find("\"NUM_WORKERS=8\""), std::string::npos);
  EXPECT_NE(written.find("data=<65536 bytes>"), std::string::npos);
  // Sixteen random bytes are enough to recognise the block, as a chance match is practically
  // impossible.
  EXPECT_EQ(written.find(first.substr(0, 16)), std::string::npos);
}

// Queues one reaction per method and checks each against what a generated client makes of it. A
// reaction is used up by one call, after which the default answer returns, unless it is marked
// Always.
TEST_F(ApplianceTest, ScriptedAnswersKeepTheConnectionUsable) {
  appliance_->Script("backupComplete2", Reaction::UnknownMethod());
  appliance_->Script("isRegistered", Reaction::Invalid(3, "unknown machine"));
  appliance_->Script("getUuid", Reaction::Value(""));
  appliance_->Script("getParamsJSON", Reaction::AppException(6, "internal"));
  rezeze::VolumeTransferServer scripted;
  scripted.ipAddress = "0.0.0.0";
  scripted.port = 1234;
  appliance_->Script("startBackup", Reaction::Value(RecordJson(scripted)));
  appliance_->Script("checkin", Reaction::Value("false").Always());
  auto m = Manager();
  try {
    m.client->backupComplete2("p", "u", true, "", false);
    FAIL() << "expected an unknown-method answer";
  } catch (const apache::thrift::TApplicationException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(e.what(), "Unknown function backupComplete2");
  }
  EXPECT_TRUE(m.client->backupComplete2("p", "u", true, "", false));  // the script was used up
  try {
    m.client->isRegistered("p", "u");
    FAIL() << "expected InvalidOperation";
  } catch (const rezeze::InvalidOperation& e) {
    EXPECT_EQ(e.What, 3);
    EXPECT_EQ(e.Why, "unknown machine");
  }
  // Filled beforehand, so an empty answer can be told from a text that was never written.
  std::string text = "stale";
  m.client->getUuid(text);
  EXPECT_EQ(text, "");
  EXPECT_THROW(m.client->getParamsJSON(text, "p", "u"), apache::thrift::TApplicationException);
  rezeze::VolumeTransferServer server;
  m.client->startBackup(server, "p", "u");
  EXPECT_EQ(server, scripted);
  // Asked twice because the reaction is marked Always; a single-use one would leave the second
  // call with the default true.
  EXPECT_FALSE(m.client->checkin("p", "u"));
  EXPECT_FALSE(m.client->checkin("p", "u"));
  m.client->ping(text, "Ping");  // same connection throughout
  EXPECT_EQ(text, "Ping");
}

// The journal's end times let the checks see two calls in flight at once: here checkin arrives on
// a second connection while getParamsJSON, held back until checkin is journaled, is still running.
TEST_F(ApplianceTest, JournalChecksSeeTheOrderAndOverlappingCalls) {
  auto first = Manager();
  std::string text;
  rezeze::WorkMessage job;
  first.client->ping(text, "proof");
  first.client->getPendingJob(job, "", "u");
  auto second = Manager();
  second.client->ping(text, "proof");  // a fresh connection's first call: not counted
  second.client->checkin("", "u");
  // Two connections are open, but their calls ran one after the other, so nothing overlaps.
  EXPECT_EQ(OverlappingCalls(appliance_->Journal()), "");
  EXPECT_EQ(KeepAlivePings(appliance_->Journal()), 0u);
  // Not the first call on its connection, so this ping counts as a keep-alive, unlike the two
  // before.
  first.client->ping(text, "keep-alive");
  EXPECT_EQ(KeepAlivePings(appliance_->Journal()), 1u);
  // The same pair is tried in both orders, to show that the check can fail as well as pass.
  EXPECT_EQ(MissingInOrder(appliance_->Journal(), {"getPendingJob", "checkin"}), "");
  EXPECT_NE(MissingInOrder(appliance_->Journal(), {"checkin", "getPendingJob"}), "");
  EXPECT_EQ(ManagerCalls(appliance_->Journal()), (std::vector<std::string>{"getPendingJob", "checkin"}));

  // The hook holds getParamsJSON open on the server side. It waits for a count of 2 because one
  // checkin is already in the journal from above.
  appliance_->Script("getParamsJSON", Reaction::Hook([this] {
    EXPECT_TRUE(appliance_->WaitForCalls("checkin", 2, std::chrono::seconds(30)));
  }));
  // Needs its own thread, as the call does not return until the checkin sent below has arrived.
  std::thread slow([&] { first.client->getParamsJSON(text, "", "u"); });
  // Makes sure the slow call has begun before checkin is sent; otherwise checkin could finish
  // first and nothing would overlap.
  ASSERT_TRUE(appliance_->WaitForCalls("getParamsJSON", 1, std::chrono::seconds(30)));
  second.client->checkin("", "u");
  // Joined before the journal is read, so the slow call has been answered by then.
  slow.join();
  const std::string overlap = OverlappingCalls(appliance_->Journal());
  EXPECT_NE(overlap.find("getParamsJSON"), std::string::npos) << overlap;
  EXPECT_NE(overlap.find("checkin"), std::string::npos) << overlap;
  for (const JournalEntry& e : appliance_->Journal()) EXPECT_TRUE(e.end.has_value()) << e.method;
}

// Sends good and bad blocks over one connection and compares the What code of each refusal. The
// refused blocks all aim at offset 0 and the accepted ones elsewhere, so the put count at 0 shows
// that nothing refused was counted.
TEST_F(ApplianceTest, RefusesBlocksThatDoNotMatchTheirDigestOrLength) {
  auto a = Agent();
  const std::string bytes = RandomBytes(65536, 3);
  rezeze::Data wrong = Block("vol", 0, bytes);
  // Flips a single bit, leaving a digest of the right length that does not match.
  wrong.dataHash[0] ^= 1;
  struct Case {
    const char* what;
    std::function<bool()> call;
    int refusal;  // 0: accepted
  };
  rezeze::Data noDigest = Block("vol", 65536, bytes, false);
  rezeze::Data tooLong = Block("vol", 0, bytes);
  // One more than the 65536 bytes the block carries, the smallest excess possible.
  tooLong.dataLen = 65537;
  // Plain random bytes with a matching digest: the refusals come from the decompression and the
  // method name, not from the digest.
  rezeze::Data notZstd = Block("vol", 0, bytes);
  const Case cases[] = {
      {"a wrong digest", [&] { return a.client->put(wrong); }, 2},
      {"no digest (boot records, extent files)", [&] { return a.client->put(noDigest); }, 0},
      {"dataLen beyond the data", [&] { return a.client->put(tooLong); }, 1},
      {"compressed data that does not decompress", [&] { return a.client->putCompressed(notZstd, "zstd", 3); }, 3},
      {"an unknown compression", [&] { return a.client->putCompressed(notZstd, "lzma", 3); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays 0 when no exception arrives, which is the code the table uses for an accepted block.
    int refusal = 0;
    try {
      EXPECT_FALSE(c.call());
    } catch (const rezeze::InvalidOperation& e) {
      refusal = e.What;
    }
    EXPECT_EQ(refusal, c.refusal);
  }
  // A compressed block's digest is over the decompressed bytes.
  rezeze::Data packed = Block("vol", 131072, bytes);
  packed.data = *CompressBlock("zlib", bytes, 1);
  packed.dataLen = static_cast<int64_t>(packed.data.size());
  EXPECT_FALSE(a.client->putCompressed(packed, "zlib", 1));
  EXPECT_EQ(appliance_->PutCount("vol", 0), 0);
  EXPECT_EQ(appliance_->PutCount("vol", 65536), 1);
  // The block decompressed from zlib was the last one in the volume, so everything from 131072 on
  // must equal its bytes.
  EXPECT_EQ(appliance_->VolumeBytes("vol").substr(131072), bytes);
}

// A dirty volume gives an empty answer instead of an error. Passing true as the last argument of
// get returns the stored bytes all the same.
TEST_F(ApplianceTest, DirtyVolumesAnswerEmptyUnlessAllowed) {
  auto a = Agent();
  const std::string bytes = RandomBytes(1024, 4);
  EXPECT_FALSE(a.client->put(Block("hash-file", 0, bytes)));
  appliance_->WithState([](ManagerState& s) { s.dirtyVolumes.insert("hash-file"); });
  rezeze::Get request;
  request.volumeId = "hash-file";
  // More than the 1024 bytes stored, so the allowed read is also clipped at the volume's end.
  request.dataLen = 4096;
  rezeze::Data answer;
  a.client->get(answer, request, false);
  EXPECT_TRUE(answer.data.empty());
  EXPECT_EQ(answer.dataLen, 0);
  a.client->get(answer, request, true);
  EXPECT_EQ(answer.data, bytes);
}

// Digest-stream answers, dirty ranges, an unreachable volume and the recorded punch lists.
TEST_F(ApplianceTest, DigestStreamsDirtyRangesAndUnreachableVolumes) {
  auto a = Agent();
  const std::string one = RandomBytes(65536, 5), two = RandomBytes(65536, 6), three = RandomBytes(65536, 7);
  // The puts fill blocks 2, 3 and 5 of 65536 bytes, leaving 0, 1 and 4 unwritten so that gaps show
  // up in the stream.
  EXPECT_FALSE(a.client->put(Block("v", 2 * 65536, one)));
  EXPECT_FALSE(a.client->put(Block("v", 3 * 65536, two)));
  EXPECT_FALSE(a.client->put(Block("v", 5 * 65536, three)));
  rezeze::PunchMany punch;
  punch.volumeId = "v";
  punch.elements.resize(1);
  punch.elements[0].offset = 3 * 65536;
  punch.elements[0].length = 65536;
  EXPECT_TRUE(a.client->punchMany(punch));
  appliance_->WithState([](ManagerState& s) {
    s.digestVolumes.insert("v");
    // Offset 200, length 8, counted in positions of the digest stream. The stream is 6 * 32 = 192
    // bytes long, so the range lies just past its end.
    s.dirtyRanges["v"] = {{200, 8}};
  });
  // One 32-byte slot per block, zeros where no put is live. Slot 3 stays zero because its block
  // was punched, so digests stand at 64 and 160 only.
  std::string expected(6 * 32, '\0');
  expected.replace(2 * 32, 32, BlockDigest(one));
  expected.replace(5 * 32, 32, BlockDigest(three));
  EXPECT_EQ(appliance_->DigestStream("v"), expected);

  rezeze::Get request;
  request.volumeId = "v";
  request.dataOffset = 32;
  request.dataLen = 96;
  rezeze::Data answer;
  a.client->get(answer, request, false);
  EXPECT_EQ(answer.data, expected.substr(32, 96));  // clear of the dirty range
  // Asks for 32 to 1032, which covers the dirty range at 200. The answer is empty although the
  // stream ends at 192, so the requested range decides and not the clipped one.
  request.dataLen = 1000;
  a.client->get(answer, request, false);
  EXPECT_TRUE(answer.data.empty());
  a.client->get(answer, request, true);
  // With dirty data allowed the read is clipped instead, giving the 160 bytes from 32 to the end.
  EXPECT_EQ(answer.data, expected.substr(32));

  appliance_->WithState([](ManagerState& s) { s.unreachableVolumes.insert("v"); });
  EXPECT_THROW(a.client->get(answer, request, true), apache::thrift::TException);
  // Returns a copy of the list, so the checks below do not touch shared state.
  auto requests = appliance_->WithState([](ManagerState& s) { return s.punchManyRequests; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], punch);
}

// The digest stream keeps exactly the live puts: a put met by a later put, punch or truncate is
// forgotten, also when only its tail or head is met; an adjacent one is not met.
TEST(VolumeStoreTest, LaterWritesPunchesAndTruncatesForgetOnlyThePutsTheyMeet) {
  // Works on the store directly, without a server, so the exact offsets of each overlap can be set
  // up.
  const TempDir folder("volume-store");
  VolumeStore store(folder.path());
  const std::string a = RandomBytes(65536, 11), b = RandomBytes(65536, 12), c = RandomBytes(10, 13),
                    d = RandomBytes(65536, 14), e = RandomBytes(65536, 15);
  ASSERT_EQ(store.Write("v", 0, a), "");
  ASSERT_EQ(store.Write("v", 65536, b), "");          // adjacent to a: both live
  ASSERT_EQ(store.Write("v", 65536 + 100, c), "");    // inside b: b forgotten
  ASSERT_EQ(store.Write("v", 4 * 65536 - 8, d), "");  // from 8 bytes before block 4
  ASSERT_EQ(store.Write("v", 4 * 65536, e), "");      // meets d's tail: d forgotten
  // Clears one byte, at 65535. That is the end of a, while c starts at 65636 and is not met.
  ASSERT_EQ(store.Punch("v", {{65535, 1}}), "");      // a's last byte: a forgotten, c kept
  std::string stream;
  // The length is far beyond the volume, which asks for the whole stream.
  ASSERT_EQ(store.DigestStream("v", 0, INT64_MAX / 2, &stream), "");
  std::string expected(5 * 32, '\0');
  // Each 65536-byte block maps to 32 stream bytes, so an offset is divided by 2048. For c, 65636 /
  // 2048 rounds down to 32, the start of slot 1.
  expected.replace((65536 + 100) / 2048, 32, BlockDigest(c));
  expected.replace(4 * 65536 / 2048, 32, BlockDigest(e));
  EXPECT_EQ(stream, expected.substr(0, stream.size()));
  // Checked separately because the comparison above would also accept a stream that stops early:
  // 128 + 32 = 160 bytes, five slots.
  EXPECT_EQ(stream.size(), 4 * 65536 / 2048 + 32);

  // Leaves one byte of e, which is enough to forget its digest. The volume still reaches into
  // block 4, so the stream keeps five slots and the last turns to zeros.
  ASSERT_EQ(store.Truncate("v", 4 * 65536 + 1), "");  // meets e
  ASSERT_EQ(store.DigestStream("v", 0, INT64_MAX / 2, &stream), "");
  expected.assign(5 * 32, '\0');
  expected.replace((65536 + 100) / 2048, 32, BlockDigest(c));
  EXPECT_EQ(stream, expected);
}

TEST_F(ApplianceTest, VolumeIdsStayInsideTheStore) {
  auto a = Agent();
  EXPECT_FALSE(a.client->put(Block("../../escape", 0, "x")));
  // Where the id would lead if it were used as a path below the volumes folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape"));
  EXPECT_EQ(appliance_->VolumeFile("../../escape").parent_path(), dir_ / "volumes");
  // The altered file name does not show to callers: the same id reads the block back.
  EXPECT_EQ(appliance_->VolumeBytes("../../escape"), "x");
}

TEST_F(ApplianceTest, LargestPunchBatchPassesOverTls) {
  auto a = Agent();
  rezeze::PunchMany punch;
  punch.volumeId = "big";
  // The lengths keep their defaults; what counts here is the number of elements in a single
  // message.
  punch.elements.resize(2'184'533);
  // The last offset is 143165489152, far beyond 32 bits, hence the 64-bit cast before multiplying.
  for (size_t i = 0; i < punch.elements.size(); ++i) punch.elements[i].offset = static_cast<int64_t>(i) * 65536;
  EXPECT_TRUE(a.client->punchMany(punch));
  auto journal = appliance_->Journal();
  ASSERT_FALSE(journal.empty());
  // The journal notes how many elements came, not the elements themselves.
  EXPECT_EQ(journal.back().Arg("elements"), "2184533");
}

// More than the 100 MB message budget in one connection: the budget is per message.
TEST_F(ApplianceTest, ManyBlocksOverOneConnection) {
  auto a = Agent();
  const std::string bytes = RandomBytes(65536, 5);
  rezeze::Data block = Block("stream", 0, bytes);
  // 2000 blocks of 65536 bytes are 131072000 bytes in all. The offsets repeat every 16 puts, so
  // the volume itself stays at 1 MiB.
  for (int i = 0; i < 2000; ++i) {
    // Only the offset changes, so the digest computed once stays valid for every put.
    block.dataOffset = static_cast<int64_t>(i % 16) * 65536;
    ASSERT_FALSE(a.client->put(block)) << i;
  }
  // 2000 puts over 16 offsets give 125 for each.
  EXPECT_EQ(appliance_->PutCount("stream", 0), 125);
}

}  // namespace
}  // namespace testbed

namespace testbed {
namespace {

// Two backups and a failed one in between: each successful completion keeps the volume files as
// they were then, a failed one keeps nothing, and the copies hold no more than the data.
TEST_F(ApplianceTest, EachSuccessfulCompletionKeepsACopyOfTheVolumeFilesAsTheyWere) {
  // Copies are made only while this is set, so it must come before the first completion.
  appliance_->WithState([](ManagerState& s) { s.keepBackupCopies = true; });
  auto m = Manager();
  auto a = Agent();
  const std::string first = RandomBytes(65536, 1), second = RandomBytes(65536, 2), far = RandomBytes(65536, 3);
  EXPECT_FALSE(a.client->put(Block("vol-c", 0, first)));
  EXPECT_FALSE(a.client->put(Block("vol-d", 16 << 20, far)));  // 16 MiB of hole before it
  EXPECT_TRUE(m.client->backupComplete2("", "u", true, "", false));
  // Taken before the next writes, as the live volumes no longer show the first backup afterwards.
  const std::string backup1c = appliance_->VolumeBytes("vol-c"), backup1d = appliance_->VolumeBytes("vol-d");

  EXPECT_FALSE(a.client->put(Block("vol-c", 0, second)));
  // Makes the volume longer too, so the second copy differs from the first in size as well as in
  // content.
  EXPECT_FALSE(a.client->put(Block("vol-c", 65536, first)));
  EXPECT_TRUE(m.client->backupComplete2("", "u", false, "Failed Backup", false));
  EXPECT_FALSE(std::filesystem::exists(appliance_->BackupCopy("vol-c", 2)));
  // Uses the older completion call on purpose: both kinds make copies and share one numbering. It
  // gets number 2 because the failed completion used none.
  EXPECT_TRUE(m.client->backupComplete("", "u", true, ""));

  EXPECT_EQ(ReadAll(appliance_->BackupCopy("vol-c", 1)), backup1c);
  EXPECT_EQ(ReadAll(appliance_->BackupCopy("vol-d", 1)), backup1d);
  EXPECT_EQ(ReadAll(appliance_->BackupCopy("vol-c", 2)), second + first);
  // Nothing was put to vol-d in between, yet it is copied again and equals its first copy.
  EXPECT_EQ(ReadAll(appliance_->BackupCopy("vol-d", 2)), backup1d);
  EXPECT_EQ(appliance_->BackupCopy("vol-c", 2).filename(), "vol-c.backup2.img");
  struct stat copy {};
  ASSERT_EQ(::stat(appliance_->BackupCopy("vol-d", 2).c_str(), &copy), 0);
  // st_blocks counts units of 512 bytes that are really allocated. The copy is over 16 MiB long
  // but holds 64 KiB of data, so less than 1 MiB must be in use.
  EXPECT_LT(copy.st_blocks * 512, 1 << 20) << "the hole was written out";

  // A stand-in started again on the same folder goes on counting.
  m = {};
  a = {};
  appliance_.reset();
  ApplianceStandIn again(ApplianceOptions{.stateDir = dir_});
  again.WithState([](ManagerState& s) { s.keepBackupCopies = true; });
  again.Start();
  auto m2 = OpenManager(again.Pki()->caCert.string(), again.ManagerPort());
  EXPECT_TRUE(m2.client->backupComplete2("", "u", true, "", false));
  // The number continues from the copies found in the folder, and the content shows that the
  // volume outlived the restart.
  EXPECT_EQ(ReadAll(again.BackupCopy("vol-c", 3)), second + first);
}

// Puts counted per backup run from the journal file: a first run, puts outside any run, a paused run
// ended by the next startBackup, and a run that fails.
TEST_F(ApplianceTest, PutsPerBackupCountsEachRunOfTheJournalFile) {
  auto m = Manager();
  auto a = Agent();
  rezeze::VolumeTransferServer server;
  const std::string bytes = RandomBytes(65536, 4), tail = RandomBytes(512, 5);
  m.client->startBackup(server, "", "u");
  EXPECT_FALSE(a.client->put(Block("{guid}_C", 0, bytes)));
  rezeze::Data packed = Block("{guid}_C", 65536, tail);
  // The journal records the compressed length, so the expected entry below uses packed.dataLen and
  // not 512.
  packed.data = *CompressBlock("zstd", tail, 3);
  packed.dataLen = static_cast<int64_t>(packed.data.size());
  EXPECT_FALSE(a.client->putCompressed(packed, "zstd", 3));
  EXPECT_TRUE(m.client->backupComplete2("", "u", true, "", false));
  EXPECT_FALSE(a.client->put(Block("{guid}_C", 0, bytes)));  // after the completion: no run's

  m.client->startBackup(server, "", "u");
  rezeze::DataList many;
  // One call with blocks for two volumes; it must count as two puts, in the order of the list.
  many.items = {Block("{guid}_D", 131072, bytes), Block("{guid}_C", 196608, bytes)};
  EXPECT_FALSE(a.client->putMany(many));
  m.client->startBackup(server, "", "u");  // resumed
  EXPECT_FALSE(a.client->put(Block("{guid}_D", 262144, bytes)));
  EXPECT_TRUE(m.client->backupComplete("", "u", false, "Failed Backup"));

  const std::vector<JournalEntry> journal = ReadJournalFile(dir_ / "journal.jsonl");
  // What was read back from the file must tell the same story as the journal in memory.
  EXPECT_EQ(ManagerCalls(journal), ManagerCalls(appliance_->Journal()));
  // Every answered call has its end back, so the file is judged for overlaps as the live journal.
  for (const JournalEntry& entry : journal) EXPECT_TRUE(entry.end && *entry.end >= entry.time) << entry.method;
  EXPECT_EQ(OverlappingCalls(journal), "");
  const std::vector<BackupRun> runs = PutsPerBackup(journal);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].puts,
            (std::vector<JournalPut>{{"{guid}_C", 0, 65536, false}, {"{guid}_C", 65536, packed.dataLen, true}}));
  // completed has three outcomes: true, false for a reported failure, and no value for a run that
  // was cut short by another startBackup.
  EXPECT_EQ(runs[0].completed, true);
  EXPECT_EQ(runs[1].puts,
            (std::vector<JournalPut>{{"{guid}_D", 131072, 65536, false}, {"{guid}_C", 196608, 65536, false}}));
  EXPECT_EQ(runs[1].completed, std::nullopt);
  EXPECT_EQ(runs[2].puts, (std::vector<JournalPut>{{"{guid}_D", 262144, 65536, false}}));
  EXPECT_EQ(runs[2].completed, false);
  // The times the benchmark reads: each run from its startBackup, its puts inside it, its completion last.
  ASSERT_TRUE(runs[0].firstPut && runs[0].lastPutEnd && runs[0].completedAt);
  EXPECT_LE(runs[0].started, *runs[0].firstPut);
  EXPECT_LE(*runs[0].firstPut, *runs[0].lastPutEnd);
  EXPECT_LE(*runs[0].lastPutEnd, *runs[0].completedAt);
  EXPECT_EQ(runs[1].completedAt, std::nullopt);
  EXPECT_LE(runs[1].started, runs[2].started);
  // Compares the number of runs only.
  EXPECT_EQ(PutsPerBackup(appliance_->Journal()).size(), 3u);  // the in-process journal reads alike

  // An unfinished last line without a line break is what a reader meets while the file is still
  // being written. It is left out and the entries before it still count.
  WriteAll(dir_ / "partial.jsonl", ReadAll(dir_ / "journal.jsonl") + "{\"time\":\"20");
  EXPECT_EQ(ReadJournalFile(dir_ / "partial.jsonl").size(), journal.size());
  // The same fragment ended by a line break is an error, as it can no longer be a line in
  // progress. The others are a time that does not parse, a line that is no object, an end for a
  // connection without a call, and an end time that does not parse.
  for (const char* bad : {"{\"time\":\"yesterday\"}\n", "[]\n", "{\"time\":\"20\n",
                          "{\"end\":\"2026-01-01T00:00:00.000001Z\",\"connection\":999}\n",
                          "{\"end\":\"soon\",\"connection\":1}\n"}) {
    // Starts again from the good journal each time, so the appended line is the sole cause of the
    // exception.
    WriteAll(dir_ / "bad.jsonl", ReadAll(dir_ / "journal.jsonl") + bad);
    EXPECT_THROW(ReadJournalFile(dir_ / "bad.jsonl"), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace testbed
