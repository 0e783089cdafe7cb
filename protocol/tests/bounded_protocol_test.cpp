// The input guard: container counts and string lengths bounded before allocation, replies matched to
// their call, and the reply rules every generated client keeps on top of it.
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TVirtualTransport.h>

#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <functional>

#include "BackupAgent.h"
#include "BackupManager.h"
#include "bounded_protocol.h"
#include "wire_walk.h"

namespace {

using namespace wiretest;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;

// A memory transport that records whether it was closed.
class RecordingTransport : public apache::thrift::transport::TVirtualTransport<RecordingTransport> {
 public:
  explicit RecordingTransport(const std::string& input,
                              std::shared_ptr<apache::thrift::TConfiguration> config = nullptr)
      : TVirtualTransport(config), buffer_(BufferWith(input)) {}
  uint32_t read(uint8_t* buf, uint32_t len) { return buffer_->read(buf, len); }
  void write(const uint8_t* buf, uint32_t len) { buffer_->write(buf, len); }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::shared_ptr<TMemoryBuffer> buffer_;
};

std::string ReadOutcome(const std::function<void(TProtocol*)>& read,
                        const std::shared_ptr<RecordingTransport>& transport) {
  auto protocol = rezeze::MakeBoundedBinaryProtocol(transport);
  try {
    read(protocol.get());
  } catch (const TProtocolException& e) {
    return std::string(e.getType() == TProtocolException::SIZE_LIMIT ? "size limit" : "other") +
           (transport->closed ? ", closed" : ", open");
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
  return "read";
}

TEST(BoundedProtocol, RefusesContainerCountsBeforeAllocating) {
  enum Record { Nic, Message, Disk };
  struct Case {
    const char* what;
    Record record;
    const char* input;
    const char* outcome;
  };
  const Case cases[] = {
      {"list of strings announced as 268M structs", Nic, "0F 00 03 0C 10000000", "size limit, closed"},
      {"list of strings announced as 268M strings", Nic, "0F 00 03 0B 10000000", "size limit, closed"},
      {"list of records announced as 268M", Disk, "0F 00 06 0C 10000000", "size limit, closed"},
      {"map announced with 268M entries", Message, "0D 00 02 0B 0B 10000000", "size limit, closed"},
      {"skipped unknown list of 268M structs", Nic, "0F 00 63 0C 10000000", "size limit, closed"},
      {"skipped unknown set of 268M structs", Nic, "0E 00 63 0C 10000000", "size limit, closed"},
      {"a small list is read", Nic, "0F 00 03 0C 00000001 00000001 61 00", "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto transport = std::make_shared<RecordingTransport>(Bytes(c.input));
    auto read = [&](TProtocol* p) {
      if (c.record == Nic) rezeze::NetworkInterface().read(p);
      if (c.record == Message) rezeze::WorkMessage().read(p);
      if (c.record == Disk) rezeze::DiskMetadata().read(p);
    };
    EXPECT_EQ(ReadOutcome(read, transport), c.outcome);
  }
}

// A damaged record: the library's reader would turn any byte into a TType, here the guard refuses
// a code the binary protocol never writes before anything uses it.
TEST(BoundedProtocol, RefusesTypeCodesTheBinaryProtocolNeverWrites) {
  const std::pair<const char*, const char*> cases[] = {
      {"72 00 01", "other, closed"},              // field type 114, as in a text file read as a record
      {"10 00 01 00000000", "other, closed"},     // the UTF-8 code, which only other protocols use
      {"0F 00 03 72 00000001", "other, closed"},  // element type 114
      {"FF", "other, closed"},
      {"0F 00 03 0C 00000000 00", "read"},
  };
  for (const auto& [input, outcome] : cases) {
    SCOPED_TRACE(input);
    auto transport = std::make_shared<RecordingTransport>(Bytes(input));
    EXPECT_EQ(ReadOutcome([](TProtocol* p) { rezeze::NetworkInterface().read(p); }, transport), outcome);
  }
}

TEST(BoundedProtocol, BoundsCountsAndLengthsByTheRestOfTheMessage) {
  // With a 1,000-byte message budget, 200 strings (at least 800 bytes) may follow, 300 may not, and a
  // string may be 1,000 bytes long, not 1,001. What fits passes the guard and then runs out of input.
  const std::pair<const char*, const char*> cases[] = {
      {"0F 00 03 0B 000000C8", "failed: "},
      {"0F 00 03 0B 0000012C", "size limit, closed"},
      {"0B 00 01 000003E8", "failed: "},
      {"0B 00 01 000003E9", "size limit, closed"},
  };
  auto config = std::make_shared<apache::thrift::TConfiguration>(1000);
  auto read = [](TProtocol* p) { rezeze::NetworkInterface().read(p); };
  for (const auto& [input, outcome] : cases) {
    SCOPED_TRACE(input);
    const std::string got = ReadOutcome(read, std::make_shared<RecordingTransport>(Bytes(input), config));
    EXPECT_EQ(got.rfind(outcome, 0), 0u) << got;
  }
}

TEST(BoundedProtocol, PassesTheLargestPunchBatchAndNoMore) {
  rezeze::PunchMany punch;
  punch.volumeId = "vol";
  punch.elements.resize(2'184'533);
  punch.elements.back().length = 65536;
  auto transport = std::make_shared<RecordingTransport>(WriteBinary(punch));
  rezeze::PunchMany back;
  back.read(rezeze::MakeBoundedBinaryProtocol(transport).get());
  EXPECT_EQ(back.elements.size(), 2'184'533u);
  EXPECT_EQ(back.elements.back().length, 65536);

  rezeze::PunchMany tooMany;
  tooMany.elements.resize(rezeze::BoundedProtocol::kMaxContainerElements + 1);
  auto over = std::make_shared<RecordingTransport>(WriteBinary(tooMany));
  EXPECT_EQ(ReadOutcome([&](TProtocol* p) { back.read(p); }, over), "size limit, closed");
}

// A length word in hex.
std::string Length(uint32_t bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X ", bytes);
  return text;
}

TEST(BoundedProtocol, RefusesStringAndBinaryLengthsBeforeAllocating) {
  using P = rezeze::BoundedProtocol;
  enum Read { Message, Nic, Data, Folder };
  struct Case {
    const char* what;
    Read read;
    std::string input;
    const char* outcome;
  };
  const std::string unknownText = "0B 00 63 " + Length(P::kMaxBinaryBytes + 1) + Hex(std::string(P::kMaxBinaryBytes + 1, 'u'));
  const Case cases[] = {
      {"a method name claiming 2 GiB", Message, "80 01 00 01 7FFFFFFF 00", "size limit, closed"},
      {"an unversioned header's name claiming 2 GiB", Message, "7FFFFFFF 00", "size limit, closed"},
      {"a name of negative length", Message, "80 01 00 01 FFFFFFFE", "other, closed"},
      {"a text one byte over its cap", Nic, "0B 00 01 " + Length(P::kMaxStringBytes + 1), "size limit, closed"},
      {"a text claiming 2 GiB", Nic, "0B 00 01 7FFFFFFF 61", "size limit, closed"},
      {"a binary one byte over its cap", Data, "0B 00 03 " + Length(P::kMaxBinaryBytes + 1), "size limit, closed"},
      {"the block hash claiming 2 GiB", Data, "0B 00 06 7FFFFFFF", "size limit, closed"},
      // A skipped value may be text, so it is held to the text cap, not to the binary one.
      {"a skipped unknown string longer than a block is read", Data, unknownText + " 00", "read"},
      {"a skipped unknown string over the text cap", Data, "0B 00 63 " + Length(P::kMaxStringBytes + 1),
       "size limit, closed"},
      {"a string skipped inside an unknown struct claiming 2 GiB", Folder, "0C 00 63 0B 00 01 7FFFFFFF",
       "size limit, closed"},
      {"a short text is read", Nic, "0B 00 01 00000001 61 00", "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto transport = std::make_shared<RecordingTransport>(Bytes(c.input));
    auto read = [&](TProtocol* p) {
      std::string name;
      apache::thrift::protocol::TMessageType type;
      int32_t seqid = 0;
      if (c.read == Message) p->readMessageBegin(name, type, seqid);
      if (c.read == Nic) rezeze::NetworkInterface().read(p);
      if (c.read == Data) rezeze::Data().read(p);
      if (c.read == Folder) rezeze::SyncedFolder().read(p);
    };
    EXPECT_EQ(ReadOutcome(read, transport), c.outcome);
  }
}

TEST(BoundedProtocol, PassesValuesAtTheirCaps) {
  rezeze::Data block;
  block.volumeId = "vol";
  block.data = std::string(rezeze::BoundedProtocol::kMaxBinaryBytes, 'b');
  block.dataLen = static_cast<int64_t>(block.data.size());
  block.dataHash = std::string(32, 'h');
  rezeze::Data back;
  back.read(rezeze::MakeBoundedBinaryProtocol(std::make_shared<RecordingTransport>(WriteBinary(block))).get());
  EXPECT_EQ(back.data, block.data);
  EXPECT_EQ(back.dataHash, block.dataHash);

  rezeze::NetworkInterface nic;
  nic.mac = std::string(rezeze::BoundedProtocol::kMaxStringBytes, 'm');
  rezeze::NetworkInterface nicBack;
  nicBack.read(rezeze::MakeBoundedBinaryProtocol(std::make_shared<RecordingTransport>(WriteBinary(nic))).get());
  EXPECT_EQ(nicBack.mac.size(), nic.mac.size());
}

// The buffered transport never renews its message budget, and the library's own string reader spends
// it, so a connection used to fail for good once that many bytes of short strings had passed it.
TEST(BoundedProtocol, ALongBufferedConnectionOutlastsTheMessageBudget) {
  rezeze::SyncedFolder folder;
  folder.path = std::string(1000, 'p');
  const std::string record = WriteBinary(folder);
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += record;  // 1 MB through a budget of 100 KB
  auto buffered = std::make_shared<apache::thrift::transport::TBufferedTransport>(
      BufferWith(stream), 131072, std::make_shared<apache::thrift::TConfiguration>(100'000));
  auto protocol = rezeze::MakeBoundedBinaryProtocol(buffered);
  for (int i = 0; i < 1000; ++i) {
    rezeze::SyncedFolder back;
    ASSERT_NO_THROW(back.read(protocol.get())) << "record " << i;
    ASSERT_EQ(back.path, folder.path);
  }
}

std::string Header(const std::string& name, int type = 2, int seqid = 0) {
  char text[64];
  std::snprintf(text, sizeof text, "80 01 00 %02X %08zX ", type, name.size());
  std::string hex = text;
  for (unsigned char c : name) {
    std::snprintf(text, sizeof text, "%02X ", c);
    hex += text;
  }
  std::snprintf(text, sizeof text, "%08X ", seqid);
  return hex + text;
}

std::string UnknownMethodReply(const std::string& name) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(buffer);
  p.writeMessageBegin(name, apache::thrift::protocol::T_EXCEPTION, 0);
  TApplicationException(TApplicationException::UNKNOWN_METHOD, "Unknown function " + name).write(&p);
  p.writeMessageEnd();
  return Hex(buffer->getBufferAsString());
}

const std::string kError = "0C 00 01 08 00 01 00000007 0B 00 02 00000001 77 00 ";

using M = rezeze::BackupManagerClient;
using A = rezeze::BackupAgentClient;

struct ReplyCase {
  const char* what;
  std::string reply;
  std::function<std::string(M&, A&)> call;
  std::string outcome;
};

TEST(ReplyRules, HowEachReplyShapeEnds) {
  const ReplyCase cases[] = {
      {"field 0 and field 1 both present: the result", Header("isRegistered") + "02 00 00 01 " + kError + "00",
       [](M& m, A&) { return std::to_string(m.isRegistered("p", "u")); }, "1"},
      {"field 0 of the wrong type is skipped, field 1 thrown",
       Header("isRegistered") + "08 00 00 00000001 " + kError + "00",
       [](M& m, A&) { return std::to_string(m.isRegistered("p", "u")); }, "InvalidOperation 7 w"},
      {"field 0 of the wrong type is skipped: missing result",
       Header("backupCompleteCheck") + "08 00 00 00000001 00",
       [](M& m, A&) { return std::to_string(m.backupCompleteCheck("p", "u")); },
       "application 5 backupCompleteCheck failed: unknown result"},
      {"any sequence id and unknown fields are accepted",
       Header("checkin", 2, 77) + "0B 00 05 00000001 78 02 00 00 01 00",
       [](M& m, A&) { return std::to_string(m.checkin("p", "u")); }, "1"},
      {"an empty string is a result", Header("getUuid") + "0B 00 00 00000000 00",
       [](M& m, A&) {
         std::string uuid = "stale";
         m.getUuid(uuid);
         return "[" + uuid + "]";
       },
       "[]"},
      {"an empty list replaces the caller's elements", Header("getLastSnapshotNames") + "0F 00 00 0C 00000000 00",
       [](M& m, A&) {
         std::vector<rezeze::SNAPSHOT_NAME> names(2);
         m.getLastSnapshotNames(names, "p", "u");
         return std::to_string(names.size());
       },
       "0"},
      {"a repeated map key keeps the last value; old entries go",
       Header("getApplianceFeatures") + "0D 00 00 08 08 00000002 00000003 00000001 00000003 00000002 00",
       [](M& m, A&) {
         std::map<int32_t, int32_t> features{{0, 1}, {5, 1}};
         m.getApplianceFeatures(features);
         std::string text;
         for (auto [k, v] : features) text += std::to_string(k) + "=" + std::to_string(v) + " ";
         return text;
       },
       "3=2 "},
      {"an unknown-method exception reaches the caller with its type", UnknownMethodReply("backupComplete2"),
       [](M& m, A&) { return std::to_string(m.backupComplete2("p", "u", true, "", false)); },
       "application 1 Unknown function backupComplete2"},
      {"an empty list empties the caller's compression methods",
       Header("getCompressionMethods") + "0F 00 00 0B 00000000 00",
       [](M&, A& a) {
         std::vector<std::string> methods{"zstd"};
         a.getCompressionMethods(methods);
         return std::to_string(methods.size());
       },
       "0"},
      {"a check reply with only field 1: missing result", Header("check") + kError + "00",
       [](M&, A& a) { return std::to_string(a.check()); }, "application 5 check failed: unknown result"},
      {"a put reply with only field 1: the InvalidOperation", Header("put") + kError + "00",
       [](M&, A& a) { return std::to_string(a.put(rezeze::Data())); }, "InvalidOperation 7 w"},
      {"a reply named after a longer method is a protocol error",
       Header("getLastSnapshotNames") + "0F 00 00 0C 00000000 00",
       [](M& m, A&) {
         std::string name;
         m.getLastSnapshotName(name, "p", "u");
         return name;
       },
       "protocol, closed"},
      {"backupComplete2's reply to backupComplete is a protocol error", Header("backupComplete2") + "02 00 00 01 00",
       [](M& m, A&) { return std::to_string(m.backupComplete("p", "u", true, "")); }, "protocol, closed"},
      {"a message of type call is a protocol error", Header("checkin", 1) + "02 00 00 01 00",
       [](M& m, A&) { return std::to_string(m.checkin("p", "u")); }, "protocol, closed"},
      {"a message type code that is no kind of message is a protocol error", Header("checkin", 114) + "02 00 00 01 00",
       [](M& m, A&) { return std::to_string(m.checkin("p", "u")); }, "protocol, closed"},
      {"so is one in a header without version", "00000007 63 68 65 63 6B 69 6E 72 00000000 02 00 00 01 00",
       [](M& m, A&) { return std::to_string(m.checkin("p", "u")); }, "protocol, closed"},
      {"a reply in a header without version is read", "00000007 63 68 65 63 6B 69 6E 02 00000000 02 00 00 01 00",
       [](M& m, A&) { return std::to_string(m.checkin("p", "u")); }, "1"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto transport = std::make_shared<RecordingTransport>(Bytes(c.reply));
    auto protocol = rezeze::MakeBoundedBinaryProtocol(transport);
    M manager(protocol);
    A agent(protocol);
    std::string outcome;
    try {
      outcome = c.call(manager, agent);
    } catch (const rezeze::InvalidOperation& e) {
      outcome = "InvalidOperation " + std::to_string(e.What) + " " + e.Why;
    } catch (const TApplicationException& e) {
      outcome = "application " + std::to_string(e.getType()) + " " + e.what();
    } catch (const TProtocolException& e) {
      outcome = std::string("protocol") + (transport->closed ? ", closed" : ", open");
    } catch (const std::exception& e) {
      outcome = std::string("other: ") + e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome != "protocol, closed") {
      EXPECT_FALSE(transport->closed);
    }
  }
}

}  // namespace
