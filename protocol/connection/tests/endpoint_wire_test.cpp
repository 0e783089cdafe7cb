// The management service's client against an independent EndpointManager peer (python3-thrift with
// Python code generated from the same interface definition) over TLS: how each reply shape reads,
// and which field ids the arguments land in as that peer decodes them.
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/TToString.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "conn_test_support.h"
#include "test_pki.h"
#include "testbed/files/whole_file.h"

namespace {

using conn_test::ConnTest;

// The port is fixed at 9079, so an address of its own keeps this peer apart from listeners of
// other tests on that port.
constexpr char kAddress[] = "127.0.0.3";  // the resource lock of this test names it

// A plan line is written as id:type=value. In a Thrift reply, field 0 is the return value and
// field 1 here the declared exception. So 0:list=[{1:i32=4,2:string=u}] returns one item with
// job_type 4 and job_uuid u, and since field 3 is absent its flags read 110.
struct WireCase {
  const char* name;
  const char* reply;  // the peer's plan line
  const char* outcome;
};

// The items as their text and presence flags (job_type, job_uuid, params), or how the call ended.
std::string Poll(rezeze::EndpointManagerClient& client, int n) {
  // If the call kept this default item, the empty list row would give its text instead of nothing.
  std::vector<rezeze::WORK_ITEM> items{rezeze::WORK_ITEM()};  // a list result replaces what was there
  try {
    // The number makes each call's arguments unique, so the peer's output shows both which call it
    // was and which field each value landed in.
    client.get_work_items(items, "perm-" + std::to_string(n), "uuid-" + std::to_string(n));
  } catch (const rezeze::InvalidOperation& e) {
    return "InvalidOperation " + std::to_string(e.What) + " " + e.Why;
  } catch (const apache::thrift::TApplicationException& e) {
    // MISSING_RESULT is what a generated client throws when a reply carries neither a return value
    // nor a declared exception.
    return (e.getType() == apache::thrift::TApplicationException::MISSING_RESULT ? "missing: " : "other: ") +
           std::string(e.what());
  }
  std::string text;
  for (const rezeze::WORK_ITEM& item : items) {
    // The flags tell a received value from a default one: job_type=NO_OP with set=011 was never
    // sent.
    text += apache::thrift::to_string(item) + " set=" + std::to_string(item.__isset.job_type) +
            std::to_string(item.__isset.job_uuid) + std::to_string(item.__isset.params) + ";";
  }
  return text;
}

class EndpointWireTest : public ConnTest {};

TEST_F(EndpointWireTest, RepliesReadAsTheInterfaceSays) {
  const WireCase cases[] = {
      {"an item without params", "0:list=[{1:i32=4,2:string=u}]",
       "WORK_ITEM(job_type=UPDATE_REZEZE_CONFIG, job_uuid=u, params={}) set=110;"},
      {"an unknown field is skipped", "0:list=[{1:i32=1,7:i32=9,2:string=u,3:map=a>1}]",
       "WORK_ITEM(job_type=RUN_ANALYSIS_TOOL, job_uuid=u, params={a: 1}) set=111;"},
      {"a type without a name", "0:list=[{1:i32=3,2:string=v}]", "WORK_ITEM(job_type=3, job_uuid=v, params={}) set=110;"},
      {"a repeated key keeps its last value", "0:list=[{2:string=w,3:map=a>1&a>2}]",
       "WORK_ITEM(job_type=NO_OP, job_uuid=w, params={a: 2}) set=011;"},
      {"an empty list", "0:list=[]", ""},
      {"neither field", "", "missing: get_work_items failed: unknown result"},
      {"the declared exception", "1:struct={1:i32=7,2:string=why}", "InvalidOperation 7 why"},
  };
  const std::filesystem::path plan = Folder() / "peer.plan";
  std::string planText;
  // The peer uses one plan line per call, in table order. The row with an empty reply still adds
  // its line, or the later answers would shift. The ping has no line, as it is answered outside
  // the plan.
  for (const WireCase& c : cases) planText += std::string(c.reply) + "\n";
  planText += "0:bool=1\n";  // the answer to the report below
  testbed::WriteAll(plan, planText);

  const testbed::TestPki pki = testbed::TestPki::Create(Folder() / "pki");
  // The client connects by address, so the certificate needs an address entry to pass the host
  // check.
  testbed::TestKeyCert::IssuedBy(pki.ca, {.altNames = {{testbed::SubjectAltName::Kind::Ip, kAddress}}})
      .Write(Folder() / "peer.pem", Folder() / "peer.key");
  std::filesystem::copy_file(pki.caCert, Folder() / "certs" / "ca.pem");
  // popen hands this text to a shell, so the paths are quoted to survive spaces.
  const std::string command = std::string("/usr/bin/python3 -W ignore::DeprecationWarning '") + ENDPOINT_PEER + "' '" + ENDPOINT_PEER_GEN + "' '" +
                              (Folder() / "peer.pem").string() + "' '" + (Folder() / "peer.key").string() + "' " +
                              kAddress + " 9079 '" + plan.string() + "'";
  FILE* peer = popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[4096];
  // Blocks until the peer reports ready, so the client does not connect too early.
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  ASSERT_STREQ(line, "ready\n");

  {
    // The inner scope destroys the client before the output is read to its end. With the
    // connection still open, the peer might not finish and the read loop would wait forever.
    std::optional<ConnectionSettings> settings = MakeConnectionSettings(kAddress, kEndpointManagerPort, false);
    ASSERT_TRUE(settings);
    std::shared_ptr<rezeze::EndpointManagerClient> client = settings->CreateEndpointManagerClient();
    ASSERT_NE(client, nullptr) << LogText();
    int n = 0;
    for (const WireCase& c : cases) EXPECT_EQ(Poll(*client, ++n), c.outcome) << c.name;

    rezeze::WORK_ITEM_RESULT result;
    // A type without a name must travel as its number in this direction too.
    result.job_type = static_cast<rezeze::WorkItemType::type>(3);
    result.job_uuid = "v";
    result.params = {{"b", "2"}, {"a", "1"}};
    result.result_code = 5;
    result.result_params = {{"k", "v"}};
    result.stream_length = 3;
    result.stream_data = "zip";
    result.report = "A B";
    result.info_msg = "A B";
    EXPECT_TRUE(client->complete_work_item("perm-r", "job-r", result));
  }  // the connection closes, and the peer, its plan used up, ends

  // Reading to the end of the output comes before pclose, so the peer cannot fail on a closed pipe
  // while it still prints.
  std::string calls;
  while (fgets(line, sizeof line, peer) != nullptr) calls += line;
  EXPECT_EQ(pclose(peer), 0) << calls;
  std::string expected = "ping (pingmsg=Ping)\n";
  for (int n = 1; n <= static_cast<int>(std::size(cases)); ++n)
    expected += "get_work_items (uuid=uuid-" + std::to_string(n) + " perm=perm-" + std::to_string(n) + ")\n";
  // The client passes perm first, but the peer prints it last, under the name its own decoding
  // gives it. A swapped field id would therefore show here. The map filled as b, a is expected as
  // a>1,b>2, and the stream only as its length.
  expected +=
      "complete_work_item (job_uuid=job-r result=(job_type=3 job_uuid=v params={a>1,b>2} result_code=5 "
      "result_params={k>v} stream_length=3 stream_data=<3 bytes> report=A B info_msg=A B) perm=perm-r)\n";
  EXPECT_EQ(calls, expected);
}

}  // namespace
