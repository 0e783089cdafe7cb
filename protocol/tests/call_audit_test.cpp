// Every method of the three services: the call message it writes (header, argument ids, types and which
// parameter lands in which id) and how it ends on the three basic reply shapes.
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>

#include <functional>
#include <iostream>

#include "BackupAgent.h"
#include "BackupManager.h"
#include "EndpointManager.h"
#include "bounded_protocol.h"
#include "wire_walk.h"

namespace {

using namespace wiretest;
using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;

// Audit drives one row three times, each on a fresh client: Outcome runs send and then recv
// against a prepared reply, and the bytes that send wrote are compared with name and args. Client
// is the generated client class, so one struct serves the three tables.
template <class Client>
struct MethodCase {
  // Serves both ways: it is the message name in the prepared reply and the name expected in the
  // written call, so it must match the service's spelling exactly.
  const char* name;
  const char* args;    // argument fields as StructShape(values) gives them
  // Picks the type of result field 0 in Reply. It also decides how a reply without that field
  // should end: 'v' ends normally, the other letters end in a missing result error.
  char result;         // s string, b bool, r record, l list, m map, v void
  bool declaresError;  // result field 1 is an InvalidOperation
  std::function<void(Client&)> send;
  std::function<void(Client&)> recv;
};

using Manager = rezeze::BackupManagerClient;
using Agent = rezeze::BackupAgentClient;
using Endpoint = rezeze::EndpointManagerClient;

// Two different texts, so that swapped parameters show up. send_checkin(P, U) is expected as
// "1:11=uuid 2:11=perm": the first parameter lands in id 2 and the second in id 1.
const std::string P = "perm", U = "uuid";
// Each list has its own letter because sendVolumeAlerts takes three lists of the same type. With
// equal contents, a mix-up between ids 2, 3 and 6 would go unnoticed.
const std::vector<std::string> kMissing{"m"}, kFailed{"f"}, kConflicting{"c"};
// Given with b first on purpose: std::map orders its keys, so the call is expected to carry
// {a=1,b=2}.
const std::map<std::string, std::string> kConfig{{"b", "2"}, {"a", "1"}};

// Wraps a recv method that hands its result back through a reference parameter, so that it fits
// MethodCase::recv. T is deduced from the member pointer, and the received value is dropped
// because only the way the call ends is checked. Methods that return bool or void don't match this
// signature and have lambdas in the tables instead.
template <class C, class T>
std::function<void(C&)> Out(void (C::*recv)(T&)) {
  return [recv](C& c) {
    T result{};
    (c.*recv)(result);
  };
}

// The table is built on the first call and the same object is returned afterwards, so the audit
// and the totals in the test look at the same rows.
const std::vector<MethodCase<Manager>>& ManagerMethods() {
  // Argument texts read id:type=value with Thrift's type numbers: 2 bool, 8 i32, 11 string, 12
  // struct, 13 map, 15 list. Ids need not follow parameter order:
  // send_registerProtectedSystem("reg", system, "user", "pw") gives "1:12 2:11=user 3:11=pw
  // 4:11=reg", so the first parameter goes out last.
  static const std::vector<MethodCase<Manager>> methods = {
      {"getUuid", "", 's', true, [](Manager& c) { c.send_getUuid(); }, Out(&Manager::recv_getUuid)},
      {"isRegistered", "1:11=uuid 2:11=perm", 'b', true, [](Manager& c) { c.send_isRegistered(P, U); },
       [](Manager& c) { c.recv_isRegistered(); }},
      {"getDeviceEncryptionPassphrase", "1:11=uuid 2:11=perm", 's', false,
       [](Manager& c) { c.send_getDeviceEncryptionPassphrase(P, U); },
       Out(&Manager::recv_getDeviceEncryptionPassphrase)},
      {"registerProtectedSystem", "1:12 2:11=user 3:11=pw 4:11=reg", 's', true,
       [](Manager& c) { c.send_registerProtectedSystem("reg", rezeze::ProtectedSystem(), "user", "pw"); },
       Out(&Manager::recv_registerProtectedSystem)},
      {"updateProtectedSystem", "1:12 2:11=perm", 'b', true,
       [](Manager& c) { c.send_updateProtectedSystem(P, rezeze::ProtectedSystem()); },
       [](Manager& c) { c.recv_updateProtectedSystem(); }},
      {"getProtectedSystem", "1:11=uuid 2:11=perm", 'r', true,
       [](Manager& c) { c.send_getProtectedSystem(P, U); }, Out(&Manager::recv_getProtectedSystem)},
      {"checkin", "1:11=uuid 2:11=perm", 'b', true, [](Manager& c) { c.send_checkin(P, U); },
       [](Manager& c) { c.recv_checkin(); }},
      {"startBackup", "1:11=uuid 2:11=perm", 'r', false, [](Manager& c) { c.send_startBackup(P, U); },
       Out(&Manager::recv_startBackup)},
      {"backupCompleteCheck", "1:11=uuid 2:11=perm", 'b', false,
       [](Manager& c) { c.send_backupCompleteCheck(P, U); }, [](Manager& c) { c.recv_backupCompleteCheck(); }},
      {"backupComplete", "1:11=uuid 2:2=1 3:11=why 4:11=perm", 'b', false,
       [](Manager& c) { c.send_backupComplete(P, U, true, "why"); },
       [](Manager& c) { c.recv_backupComplete(); }},
      {"getPendingJob", "1:11=uuid 2:11=perm", 'r', false, [](Manager& c) { c.send_getPendingJob(P, U); },
       Out(&Manager::recv_getPendingJob)},
      {"percentageComplete", "1:11=uuid 2:8=42 3:11=perm", 'v', false,
       [](Manager& c) { c.send_percentageComplete(P, U, 42); },
       [](Manager& c) { c.recv_percentageComplete(); }},
      {"ping", "1:11=Ping", 's', false, [](Manager& c) { c.send_ping("Ping"); }, Out(&Manager::recv_ping)},
      {"getLastSnapshotName", "1:11=uuid 2:11=perm", 's', false,
       [](Manager& c) { c.send_getLastSnapshotName(P, U); }, Out(&Manager::recv_getLastSnapshotName)},
      {"getLastSnapshotNames", "1:11=uuid 2:11=perm", 'l', false,
       [](Manager& c) { c.send_getLastSnapshotNames(P, U); }, Out(&Manager::recv_getLastSnapshotNames)},
      {"setLastSnapshotNames", "1:11=uuid 2:15<12> 3:11=perm", 's', false,
       [](Manager& c) { c.send_setLastSnapshotNames(P, U, {rezeze::Volume()}); },
       Out(&Manager::recv_setLastSnapshotNames)},
      {"applianceCanVirtualize", "", 'b', false, [](Manager& c) { c.send_applianceCanVirtualize(); },
       [](Manager& c) { c.recv_applianceCanVirtualize(); }},
      {"sendVolumeAlerts", "1:11=uuid 2:15<11>[m] 3:15<11>[f] 4:2=1 5:11=perm 6:15<11>[c]", 'v', false,
       [](Manager& c) { c.send_sendVolumeAlerts(P, U, kMissing, kFailed, kConflicting, true); },
       [](Manager& c) { c.recv_sendVolumeAlerts(); }},
      {"getClusterInfo", "1:11=uuid 2:11=perm", 'r', false, [](Manager& c) { c.send_getClusterInfo(P, U); },
       Out(&Manager::recv_getClusterInfo)},
      {"setClusterInfo", "1:11=uuid 2:12 3:11=perm", 'v', false,
       [](Manager& c) { c.send_setClusterInfo(P, U, rezeze::Cluster()); },
       [](Manager& c) { c.recv_setClusterInfo(); }},
      {"canTransferDumps", "", 'b', false, [](Manager& c) { c.send_canTransferDumps(); },
       [](Manager& c) { c.recv_canTransferDumps(); }},
      {"getApplianceFeatures", "", 'm', false, [](Manager& c) { c.send_getApplianceFeatures(); },
       Out(&Manager::recv_getApplianceFeatures)},
      {"backupComplete2", "1:11=uuid 2:2=1 3:11=why 4:2=0 5:11=perm", 'b', false,
       [](Manager& c) { c.send_backupComplete2(P, U, true, "why", false); },
       [](Manager& c) { c.recv_backupComplete2(); }},
      {"sendAgentConfiguration", "1:11=uuid 2:13<11,11>{a=1,b=2} 3:11=perm 4:11=cfg", 'v', false,
       [](Manager& c) { c.send_sendAgentConfiguration(P, U, kConfig, "cfg"); },
       [](Manager& c) { c.recv_sendAgentConfiguration(); }},
      {"sendDiskMetadata", "1:11=uuid 2:15<12> 3:11=perm", 'v', false,
       [](Manager& c) { c.send_sendDiskMetadata(P, U, {rezeze::DiskMetadata()}); },
       [](Manager& c) { c.recv_sendDiskMetadata(); }},
      {"getParamsJSON", "1:11=uuid 2:11=perm", 's', false, [](Manager& c) { c.send_getParamsJSON(P, U); },
       Out(&Manager::recv_getParamsJSON)},
      {"sendLocalCacheVerificationStats", "1:11=uuid 2:11=perm 3:12", 'v', false,
       [](Manager& c) { c.send_sendLocalCacheVerificationStats(P, U, rezeze::LocalCacheVerificationStats()); },
       [](Manager& c) { c.recv_sendLocalCacheVerificationStats(); }},
  };
  return methods;
}

// Here ids do follow parameter order: send_getCompressed(get, "zstd", 3, true) gives 1:12,
// 2:11=zstd, 3:8=3 and 4:2=1.
const std::vector<MethodCase<Agent>>& AgentMethods() {
  // These three records are static because the lambdas below use them without capturing and run
  // after this function has returned. A plain local would have to be captured, by value, to live
  // that long.
  static const rezeze::Data data;
  static const rezeze::DataList list;
  static const rezeze::Get get;
  static const std::vector<MethodCase<Agent>> methods = {
      {"getCompressionMethods", "", 'l', true, [](Agent& c) { c.send_getCompressionMethods(); },
       Out(&Agent::recv_getCompressionMethods)},
      {"put", "1:12", 'b', true, [](Agent& c) { c.send_put(data); }, [](Agent& c) { c.recv_put(); }},
      {"testPut", "1:12", 'b', true, [](Agent& c) { c.send_testPut(data); },
       [](Agent& c) { c.recv_testPut(); }},
      {"testGet", "1:12", 'r', true, [](Agent& c) { c.send_testGet(get); }, Out(&Agent::recv_testGet)},
      {"putCompressed", "1:12 2:11=zstd 3:8=3", 'b', true,
       [](Agent& c) { c.send_putCompressed(data, "zstd", 3); }, [](Agent& c) { c.recv_putCompressed(); }},
      {"putMany", "1:12", 'b', true, [](Agent& c) { c.send_putMany(list); },
       [](Agent& c) { c.recv_putMany(); }},
      {"putManyCompressed", "1:12 2:11=zlib 3:8=6", 'b', true,
       [](Agent& c) { c.send_putManyCompressed(list, "zlib", 6); },
       [](Agent& c) { c.recv_putManyCompressed(); }},
      {"punch", "1:12", 'b', true, [](Agent& c) { c.send_punch(rezeze::Punch()); },
       [](Agent& c) { c.recv_punch(); }},
      {"punchMany", "1:12", 'b', true, [](Agent& c) { c.send_punchMany(rezeze::PunchMany()); },
       [](Agent& c) { c.recv_punchMany(); }},
      {"truncate", "1:12", 'b', true, [](Agent& c) { c.send_truncate(rezeze::Truncate()); },
       [](Agent& c) { c.recv_truncate(); }},
      {"flush", "1:11=C", 'b', true, [](Agent& c) { c.send_flush("C"); }, [](Agent& c) { c.recv_flush(); }},
      {"get", "1:12 2:2=1", 'r', true, [](Agent& c) { c.send_get(get, true); }, Out(&Agent::recv_get)},
      {"getCompressed", "1:12 2:11=zstd 3:8=3 4:2=1", 'r', true,
       [](Agent& c) { c.send_getCompressed(get, "zstd", 3, true); }, Out(&Agent::recv_getCompressed)},
      {"authorize", "1:11=perm", 'b', true, [](Agent& c) { c.send_authorize(P); },
       [](Agent& c) { c.recv_authorize(); }},
      {"authorizeV2", "1:11=perm", 's', true, [](Agent& c) { c.send_authorizeV2(P); },
       Out(&Agent::recv_authorizeV2)},
      {"check", "", 'b', false, [](Agent& c) { c.send_check(); }, [](Agent& c) { c.recv_check(); }},
  };
  return methods;
}

// As in the manager table, P comes first in the parameters but has the highest id:
// send_complete_work_item(P, "job", result) puts "job" in 1, the result in 2 and P in 3.
const std::vector<MethodCase<Endpoint>>& EndpointMethods() {
  static const std::vector<MethodCase<Endpoint>> methods = {
      {"ping", "1:11=Ping", 's', false, [](Endpoint& c) { c.send_ping("Ping"); }, Out(&Endpoint::recv_ping)},
      {"get_work_items", "1:11=uuid 2:11=perm", 'l', true, [](Endpoint& c) { c.send_get_work_items(P, U); },
       Out(&Endpoint::recv_get_work_items)},
      {"complete_work_item", "1:11=job 2:12 3:11=perm", 'b', true,
       [](Endpoint& c) { c.send_complete_work_item(P, "job", rezeze::WORK_ITEM_RESULT()); },
       [](Endpoint& c) { c.recv_complete_work_item(); }},
      {"get_transfer_server_info", "1:11=uuid 2:11=perm", 'r', false,
       [](Endpoint& c) { c.send_get_transfer_server_info(P, U); }, Out(&Endpoint::recv_get_transfer_server_info)},
  };
  return methods;
}

// What the reply's result struct holds: field 0 with a value, field 1 with an InvalidOperation, or
// just the stop byte. For a void method ResultOnly and Empty produce the same bytes, since there
// is no value to send.
enum class Shape { ResultOnly, ErrorOnly, Empty };

// Builds the reply field by field instead of using a generated result struct, so the client's
// reader is tested against bytes that don't come from its own writer. The values are as small as
// the type allows, because only the outcome is examined.
std::string Reply(const std::string& name, char result, Shape shape) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(buffer);
  // The generated recv methods check the message type and name before they read the result, so
  // both must fit the call being tested.
  p.writeMessageBegin(name, apache::thrift::protocol::T_REPLY, 0);
  p.writeStructBegin("result");
  if (shape == Shape::ResultOnly && result != 'v') {
    // Every letter used in the tables, other than 'v', needs a case here. Without one no field
    // would be written and the reply would look like Shape::Empty.
    switch (result) {
      case 's': p.writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0); p.writeString(std::string()); break;
      case 'b': p.writeFieldBegin("success", apache::thrift::protocol::T_BOOL, 0); p.writeBool(true); break;
      case 'r':
        p.writeFieldBegin("success", apache::thrift::protocol::T_STRUCT, 0);
        p.writeStructBegin("r");
        // The record consists of its stop byte alone, which is a complete struct whose fields are
        // all absent.
        p.writeFieldStop();
        p.writeStructEnd();
        break;
      case 'l':
        p.writeFieldBegin("success", apache::thrift::protocol::T_LIST, 0);
        // The list has no elements, so the element type in its header has nothing to describe, and
        // one header can serve the list methods whatever they return.
        p.writeListBegin(apache::thrift::protocol::T_STRUCT, 0);
        p.writeListEnd();
        break;
      case 'm':
        p.writeFieldBegin("success", apache::thrift::protocol::T_MAP, 0);
        // Zero entries again, so the key and value types named here don't have to agree with the
        // method's real map.
        p.writeMapBegin(apache::thrift::protocol::T_I32, apache::thrift::protocol::T_I32, 0);
        p.writeMapEnd();
        break;
    }
    p.writeFieldEnd();
  }
  if (shape == Shape::ErrorOnly) {
    rezeze::InvalidOperation error;
    // These two values come back through Outcome as "InvalidOperation 7 why", which shows that
    // both fields survived the trip and not just that something was thrown.
    error.What = 7;
    error.Why = "why";
    // Id 1 is what counts; the binary protocol doesn't put field names on the wire. A method that
    // doesn't declare the error skips id 1 like an unknown field and ends as if the reply were
    // empty.
    p.writeFieldBegin("ouch", apache::thrift::protocol::T_STRUCT, 1);
    error.write(&p);
    p.writeFieldEnd();
  }
  // The stop byte ends the result struct and is the whole body for Shape::Empty. Without it the
  // reader would go on looking for another field header.
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeMessageEnd();
  return buffer->getBufferAsString();
}

// How the call ended: "ok", "InvalidOperation 7 why", "missing: <text>", or another failure.
template <class Client>
std::string Outcome(const MethodCase<Client>& method, Shape shape, std::string* callBytes) {
  // One buffer carries both directions. The reply is put in first, send appends the call behind
  // it, and recv reads from the front, so once the reply is consumed the unread rest is exactly
  // the call.
  auto buffer = BufferWith(Reply(method.name, method.result, shape));
  Client client(rezeze::MakeBoundedBinaryProtocol(buffer));
  method.send(client);
  std::string outcome = "ok";
  // The specific exceptions must be caught before std::exception, which is a base of both and
  // would turn them into "failure: ...".
  try {
    method.recv(client);
  } catch (const rezeze::InvalidOperation& e) {
    outcome = "InvalidOperation " + std::to_string(e.What) + " " + e.Why;
  } catch (const TApplicationException& e) {
    // A missing result gets its own prefix so that Audit can tell it from other protocol level
    // errors, such as a wrong method name. For ping the whole text is "missing: ping failed:
    // unknown result".
    outcome = (e.getType() == TApplicationException::MISSING_RESULT ? "missing: " : "other: ") +
              std::string(e.what());
  } catch (const std::exception& e) {
    outcome = std::string("failure: ") + e.what();
  }
  // The bytes are wanted only from a run whose recv consumed the complete reply. After a recv that
  // stopped early, the remains of the reply would sit in front of the call.
  if (callBytes) {
    uint8_t* base;
    uint32_t size;
    // getBuffer returns the unread part without copying it, so the bytes are copied into the
    // caller's string before the buffer goes away.
    buffer->getBuffer(&base, &size);
    callBytes->assign(reinterpret_cast<char*>(base), size);
  }
  return outcome;
}

// Each method gets three runs. The successful one also supplies the call bytes, which are taken
// apart here; the other two check only the ending.
template <class Client>
void Audit(const std::vector<MethodCase<Client>>& methods) {
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    std::string call;
    EXPECT_EQ(Outcome(m, Shape::ResultOnly, &call), "ok");

    TBinaryProtocol p(BufferWith(call));
    std::string name;
    apache::thrift::protocol::TMessageType type;
    // Starts at a value the client is not expected to send, so the comparison with 0 below can't
    // pass on a variable that was never filled in.
    int32_t seqid = -1;
    p.readMessageBegin(name, type, seqid);
    // The raw header is checked besides the parsed one: 80 01 marks the strict binary format, and
    // the last byte, 01, is the type of a call, as opposed to 02 for a reply.
    EXPECT_EQ(Hex(call.substr(0, 4)), "80 01 00 01");
    EXPECT_EQ(name, m.name);
    EXPECT_EQ(seqid, 0);
    // Reading goes on where readMessageBegin stopped, at the first argument field, so the header
    // has to be read before this line.
    EXPECT_EQ(StructShape(p, true), m.args);

    const std::string missing = std::string("missing: ") + m.name + " failed: unknown result";
    // A void method has no value whose absence could be noticed, so an empty reply ends normally.
    const std::string noResult = m.result == 'v' ? "ok" : missing;
    // Three endings are possible here: getUuid declares the error and throws it, ping skips it and
    // reports a missing result, and setClusterInfo skips it and returns normally.
    EXPECT_EQ(Outcome(m, Shape::ErrorOnly, nullptr), m.declaresError ? "InvalidOperation 7 why" : noResult);
    EXPECT_EQ(Outcome(m, Shape::Empty, nullptr), noResult);
  }
}

TEST(CallAudit, BackupManagerMethods) {
  Audit(ManagerMethods());
  int voids = 0, errors = 0;
  for (const auto& m : ManagerMethods()) {
    // Each comparison adds 0 or 1, so the sums count the rows.
    voids += m.result == 'v';
    errors += m.declaresError;
  }
  // Fixed totals make a dropped row fail, which the audit can't do by itself since it only visits
  // the rows it finds. A new method needs its row and these numbers changed together.
  EXPECT_EQ(ManagerMethods().size(), 27u);
  EXPECT_EQ(voids, 6);
  EXPECT_EQ(errors, 6);
  std::cout << "call audit: BackupManager " << ManagerMethods().size() << " methods (" << errors
            << " declare InvalidOperation, " << voids << " void)\n";
}

TEST(CallAudit, BackupAgentMethods) {
  Audit(AgentMethods());
  int errors = 0;
  for (const auto& m : AgentMethods()) errors += m.declaresError;
  EXPECT_EQ(AgentMethods().size(), 16u);
  // One less than the number of methods: check is the row that declares no error.
  EXPECT_EQ(errors, 15);
  std::cout << "call audit: BackupAgent " << AgentMethods().size() << " methods (" << errors
            << " declare InvalidOperation)\n";
}

TEST(CallAudit, EndpointManagerMethods) {
  Audit(EndpointMethods());
  EXPECT_EQ(EndpointMethods().size(), 4u);
}

// The two overloads are told apart by the lambda's parameter type, because std::function only
// accepts a callable that takes its argument. The buffer starts empty and no recv follows, so it
// holds the call and nothing else.
std::string CallBytes(const std::function<void(Manager&)>& send) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  Manager client(rezeze::MakeBoundedBinaryProtocol(buffer));
  send(client);
  return Hex(buffer->getBufferAsString());
}

std::string CallBytes(const std::function<void(Agent&)>& send) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  Agent client(rezeze::MakeBoundedBinaryProtocol(buffer));
  send(client);
  return Hex(buffer->getBufferAsString());
}

// Literal bytes don't depend on the helpers that Audit uses to read a call, so a mistake shared by
// writer and reader still shows.
TEST(CallAudit, GoldenCallBytes) {
  // Reads as 80 01 00 01 for version and call, 00 00 00 07 for the name's length, seven name
  // bytes, four zero bytes of sequence id, and one stop byte for the empty argument struct.
  EXPECT_EQ(CallBytes([](Manager& c) { c.send_getUuid(); }),
            "80 01 00 01 00 00 00 07 67 65 74 55 75 69 64 00 00 00 00 00");
  // After the sequence id comes one argument: 0B for string, 00 01 for the id, 00 00 00 04 for the
  // length, the four bytes of "Ping", then the stop byte.
  EXPECT_EQ(CallBytes([](Manager& c) { c.send_ping("Ping"); }),
            "80 01 00 01 00 00 00 04 70 69 6E 67 00 00 00 00 0B 00 01 00 00 00 04 50 69 6E 67 00");
  EXPECT_EQ(CallBytes([](Agent& c) { c.send_flush("C"); }),
            "80 01 00 01 00 00 00 05 66 6C 75 73 68 00 00 00 00 0B 00 01 00 00 00 01 43 00");
  EXPECT_EQ(CallBytes([](Agent& c) { c.send_check(); }),
            "80 01 00 01 00 00 00 05 63 68 65 63 6B 00 00 00 00 00");
}

}  // namespace
