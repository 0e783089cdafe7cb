// Frames of under 100 bytes that claim 2 GiB strings, sent raw over TLS to the stand-in running as its
// own process: each connection is dropped unanswered, the stand-in serves the next client, and its
// peak memory does not follow the claims. Values at the caps still pass both ways.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <fstream>
#include <random>
#include <string>

#include "block_codec.h"
#include "bounded_protocol.h"
#include "script_file.h"
#include "standin_process.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tls_client.h"

namespace testbed {
namespace {

using apache::thrift::transport::TTransportException;
using rezeze::BoundedProtocol;

// The peak resident set of a process in KiB, from VmHWM of its status file; -1 when unreadable.
long PeakRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The header of a call to `method`, in hex.
std::string CallHeader(const std::string& method) {
  char word[16];
  std::snprintf(word, sizeof word, "%08zX", method.size());
  std::string hex = std::string("80 01 00 01 ") + word;
  for (unsigned char c : method) {
    std::snprintf(word, sizeof word, " %02X", c);
    hex += word;
  }
  return hex + " 00 00 00 00 ";
}

// What the stand-in does with one raw frame on a connection of its own: "closed" when the connection
// ends without a byte of reply.
std::string AfterFrame(const std::string& ca, int port, const std::string& frame) {
  TlsConnection c = OpenTls(ca, port, 60000);
  c.socket->write(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()));
  c.socket->flush();
  uint8_t byte = 0;
  try {
    return c.socket->read(&byte, 1) == 0 ? "closed" : "answered";
  } catch (const TTransportException& e) {
    return e.getType() == TTransportException::TIMED_OUT ? "no answer" : "closed";
  }
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

class HostileFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = child_.Start();
    ASSERT_FALSE(ports_.ca.empty());
  }

  // A client of each service is served: ping echoes, check answers.
  void ExpectServed() {
    auto m = OpenManager(ports_.ca, ports_.manager);
    std::string pong;
    m.client->ping(pong, "Ping");
    EXPECT_EQ(pong, "Ping");
    auto a = OpenAgent(ports_.ca, ports_.agent);
    EXPECT_TRUE(a.client->check());
  }

  const TempDir folder_{"hostile-frames"};
  StandInProcess child_{APPLIANCE_STANDIN, folder_.path()};
  StandInProcess::Ports ports_;
};

TEST_F(HostileFramesTest, ClaimedHugeStringsDropTheConnectionAndCostNoMemory) {
  // The baseline includes a served connection of each service and a full block both ways.
  {
    auto a = OpenAgent(ports_.ca, ports_.agent);
    rezeze::Data block;
    block.volumeId = "vol";
    block.data = RandomBytes(65536, 1);
    block.dataLen = 65536;
    EXPECT_FALSE(a.client->put(block));  // false: accepted
    rezeze::Get request;
    request.volumeId = "vol";
    request.dataLen = 65536;
    rezeze::Data got;
    a.client->get(got, request, false);
    EXPECT_EQ(got.data, block.data);
  }
  ExpectServed();
  const long before = PeakRssKb(child_.pid());
  ASSERT_GT(before, 0);

  struct Case {
    const char* what;
    bool agentService;
    std::string hex;
  };
  const Case cases[] = {
      {"a method name", false, "80 01 00 01 7F FF FF FF 70 69 6E 67 00 00 00 00 00"},
      {"ping's argument", false, CallHeader("ping") + "0B 00 01 7F FF FF FF 50 69 6E 67 00"},
      {"Data.data of put", true, CallHeader("put") + "0C 00 01 0B 00 01 00 00 00 03 76 6F 6C 0B 00 03 7F FF FF FF 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string frame = BytesFromHex(c.hex);
    ASSERT_LT(frame.size(), 100u);
    EXPECT_EQ(AfterFrame(ports_.ca, c.agentService ? ports_.agent : ports_.manager, frame), "closed");
    ExpectServed();
  }

  // Each frame claims 2 GiB; the largest cap any of them meets is the text cap.
  const long after = PeakRssKb(child_.pid());
  EXPECT_LE(after - before, 3L * BoundedProtocol::kMaxStringBytes / 1024) << "peak RSS " << before << " -> " << after << " KiB";
  EXPECT_EQ(child_.Stop(), 0);
}

// The largest values the interface carries: a block in put, an incompressible block compressed (longer
// than the block) in the answer of getCompressed, and a text at the text cap.
TEST_F(HostileFramesTest, ValuesAtTheCapsPassBothWays) {
  const std::string bytes = RandomBytes(65536, 2);
  auto a = OpenAgent(ports_.ca, ports_.agent);
  rezeze::Data block;
  block.volumeId = "vol";
  block.data = bytes;
  block.dataLen = 65536;
  block.dataHash = BlockDigest(bytes);
  EXPECT_FALSE(a.client->put(block));
  rezeze::Get request;
  request.volumeId = "vol";
  request.dataLen = 65536;
  for (const char* method : {"zstd", "zlib"}) {
    SCOPED_TRACE(method);
    rezeze::Data got;
    a.client->getCompressed(got, request, method, 3, false);
    EXPECT_GT(got.data.size(), bytes.size());
    EXPECT_LE(got.data.size(), BoundedProtocol::kMaxBinaryBytes);
    EXPECT_EQ(DecompressBlock(method, got.data, 65536), bytes);
  }

  auto m = OpenManager(ports_.ca, ports_.manager);
  const std::string longest(BoundedProtocol::kMaxStringBytes, 'v');
  std::string pong;
  m.client->ping(pong, longest);
  EXPECT_EQ(pong, longest);
}

}  // namespace
}  // namespace testbed
