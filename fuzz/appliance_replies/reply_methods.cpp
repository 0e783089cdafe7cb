/*
 * Builds the table that lets one input drive any appliance method through its generated client.
 * Each entry pairs a reader, which sends the call with empty arguments and then takes the reply
 * from the same protocol, with a writer that produces a sample reply. A value that was read is put
 * back into the method's result record and must survive a write, a bounded read and a second
 * write. The writers fill the same kind of record, so both directions share the generated wire
 * format. Nothing here catches exceptions; a refused reply surfaces in the caller.
 */
#include "fuzz/appliance_replies/reply_methods.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <map>

#include "BackupAgent.h"
#include "BackupManager.h"
#include "EndpointManager.h"
#include "bounded_protocol.h"
#include "fuzz/support/fuzz_support.h"

namespace fuzz {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Serves for both the first and the second writing in RoundTrip, so a difference between the two
// can only come from the record. The text returned is a copy and outlives the buffer.
template <class Record>
std::string Written(const Record& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

// The record's bytes; they must read back through the bounded protocol and write again unchanged
// (the binary protocol writes one form of each value).
template <class Record>
std::string RoundTrip(const Record& record) {
  const std::string bytes = Written(record);
  // This constructor observes the given memory instead of copying it, so `bytes` must stay alive
  // and unchanged until the read is done. The const_cast only satisfies the parameter type; the
  // buffer is just read from.
  auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                                                static_cast<std::uint32_t>(bytes.size()));
  Record back;
  // The temporary protocol lives until the end of this statement, long enough for the raw pointer
  // passed to read.
  back.read(rezeze::MakeBoundedBinaryProtocol(buffer).get());
  // The comparison starts from the record already decoded, not from the raw reply. A reply with
  // unknown fields, which the generated reader skips, may therefore differ from these bytes
  // without failing the check.
  FUZZ_CHECK(Written(back) == bytes, "a reply value does not write back to the same bytes");
  return bytes;
}

// Wraps a result record in a reply message. The name must be that of the method called, because
// the generated client compares it with its own. A void method passes an empty result, which
// writes a header and a record without fields.
template <class Result>
void WriteReply(TProtocol& protocol, const char* name, const Result& result) {
  protocol.writeMessageBegin(name, apache::thrift::protocol::T_REPLY, 0);
  result.write(&protocol);
  protocol.writeMessageEnd();
  // A buffering transport would otherwise hold the message back.
  protocol.getTransport()->flush();
}

// Sample values of the seeds' replies; a type without one keeps its empty value.
template <class T>
void Fill(T&) {}
// These plain overloads win over the template above when the type matches exactly. A result type
// without its own overload silently falls to the template and gives a seed with an empty value, so
// add an overload here, before the entries that use it, when a method returns a new type.
void Fill(std::string& value) { value = "0f3c2a91-5b7e-4d0a-9c1e-2f6b8d4e7a10"; }
void Fill(std::vector<std::string>& value) { value = {"zstd", "zlib"}; }
void Fill(std::map<std::int32_t, std::int32_t>& value) { value = {{1, 1}, {2, 0}, {7, 3}}; }
void Fill(rezeze::WorkMessage& value) {
  value.msgId = rezeze::WorkMessageType::FULL_BACKUP;
  value.params = {{"FULL", "true"}, {"VOLUMES", "C:\\;D:\\"}};
}
void Fill(rezeze::VolumeTransferServer& value) {
  value.ipAddress = "192.0.2.10";
  value.port = 9078;
  value.sessionKey = "key";
}
// The stated length matches the 64 bytes assigned, so change both together.
void Fill(rezeze::Data& value) {
  value.volumeId = "vol";
  value.data.assign(64, '\x5a');
  value.dataLen = 64;
  value.dataOffset = 65536;
}
// Only the first entry gets a snapshot name; the second keeps the default, so the sample covers
// both forms.
void Fill(std::vector<rezeze::SNAPSHOT_NAME>& value) {
  value.resize(2);
  value[0].volume_uuid = "C";
  value[0].snapshot_name = "snap-1";
  value[1].volume_uuid = "D";
}
// One item with one parameter is enough to exercise a map nested in a record nested in a list.
void Fill(std::vector<rezeze::WORK_ITEM>& value) {
  value.resize(1);
  value[0].job_type = rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
  value[0].job_uuid = "job";
  value[0].params = {{"BACKUP_INTERVAL", "60"}};
}

}  // namespace

// A method whose reply carries a record, a text, a list or a map.
#define VALUE_METHOD(Service, method, ...)                       \
  ReplyMethod {                                                  \
    #Service, #method,                                           \
        [](const ReplyProtocol& p) {                             \
          rezeze::Service##Client client(p);                     \
          client.send_##method(__VA_ARGS__);                     \
          rezeze::Service##_##method##_result result;            \
          client.recv_##method(result.success);                  \
          result.__isset.success = true;                         \
          return RoundTrip(result);                              \
        },                                                       \
        [](TProtocol& p) {                                       \
          rezeze::Service##_##method##_result result;            \
          Fill(result.success);                                  \
          result.__isset.success = true;                         \
          WriteReply(p, #method, result);                        \
        }                                                        \
  }
// A method whose reply carries a truth value.
#define BOOL_METHOD(Service, method, ...)                        \
  ReplyMethod {                                                  \
    #Service, #method,                                           \
        [](const ReplyProtocol& p) {                             \
          rezeze::Service##Client client(p);                     \
          client.send_##method(__VA_ARGS__);                     \
          rezeze::Service##_##method##_result result;            \
          result.success = client.recv_##method();               \
          result.__isset.success = true;                         \
          return RoundTrip(result);                              \
        },                                                       \
        [](TProtocol& p) {                                       \
          rezeze::Service##_##method##_result result;            \
          result.success = true;                                 \
          result.__isset.success = true;                         \
          WriteReply(p, #method, result);                        \
        }                                                        \
  }
// A method whose reply carries nothing.
#define VOID_METHOD(Service, method, ...)                        \
  ReplyMethod {                                                  \
    #Service, #method,                                           \
        [](const ReplyProtocol& p) {                             \
          rezeze::Service##Client client(p);                     \
          client.send_##method(__VA_ARGS__);                     \
          client.recv_##method();                                \
          return std::string();                                  \
        },                                                       \
        [](TProtocol& p) { WriteReply(p, #method, rezeze::Service##_##method##_result()); } \
  }

// The table is built on the first call, under the language's thread-safe static initialization,
// and stays valid until the program exits. Positions matter: an input's first byte, modulo the
// table's size, selects the entry. With these 47 entries byte 6 selects checkin, and byte 50
// selects entry 3, registerProtectedSystem. Inserting or reordering entries makes existing inputs
// reach other methods. Seeds store the position in one byte, so the table must not grow past 256
// entries.
const std::vector<ReplyMethod>& ReplyMethods() {
  // Each {} stands for one default-valued argument, so their number must match the generated send
  // function. The macro must match how the client hands back the value: through an output
  // parameter, as a returned bool, or not at all. The first two set the record's success flag
  // themselves, since the client fills only the value and an unflagged one would be left out when
  // written. The client throws if the reply brings an exception or no value, so the flag is never
  // set for a missing value.
  static const std::vector<ReplyMethod> methods = {
      VALUE_METHOD(BackupManager, getUuid),
      BOOL_METHOD(BackupManager, isRegistered, {}, {}),
      VALUE_METHOD(BackupManager, getDeviceEncryptionPassphrase, {}, {}),
      VALUE_METHOD(BackupManager, registerProtectedSystem, {}, {}, {}, {}),
      BOOL_METHOD(BackupManager, updateProtectedSystem, {}, {}),
      VALUE_METHOD(BackupManager, getProtectedSystem, {}, {}),
      BOOL_METHOD(BackupManager, checkin, {}, {}),
      VALUE_METHOD(BackupManager, startBackup, {}, {}),
      BOOL_METHOD(BackupManager, backupCompleteCheck, {}, {}),
      BOOL_METHOD(BackupManager, backupComplete, {}, {}, {}, {}),
      VALUE_METHOD(BackupManager, getPendingJob, {}, {}),
      VOID_METHOD(BackupManager, percentageComplete, {}, {}, {}),
      VALUE_METHOD(BackupManager, ping, {}),
      VALUE_METHOD(BackupManager, getLastSnapshotName, {}, {}),
      VALUE_METHOD(BackupManager, getLastSnapshotNames, {}, {}),
      VALUE_METHOD(BackupManager, setLastSnapshotNames, {}, {}, {}),
      BOOL_METHOD(BackupManager, applianceCanVirtualize),
      VOID_METHOD(BackupManager, sendVolumeAlerts, {}, {}, {}, {}, {}, {}),
      VALUE_METHOD(BackupManager, getClusterInfo, {}, {}),
      VOID_METHOD(BackupManager, setClusterInfo, {}, {}, {}),
      BOOL_METHOD(BackupManager, canTransferDumps),
      VALUE_METHOD(BackupManager, getApplianceFeatures),
      BOOL_METHOD(BackupManager, backupComplete2, {}, {}, {}, {}, {}),
      VOID_METHOD(BackupManager, sendAgentConfiguration, {}, {}, {}, {}),
      VOID_METHOD(BackupManager, sendDiskMetadata, {}, {}, {}),
      VALUE_METHOD(BackupManager, getParamsJSON, {}, {}),
      VOID_METHOD(BackupManager, sendLocalCacheVerificationStats, {}, {}, {}),
      VALUE_METHOD(BackupAgent, getCompressionMethods),
      BOOL_METHOD(BackupAgent, put, {}),
      BOOL_METHOD(BackupAgent, testPut, {}),
      VALUE_METHOD(BackupAgent, testGet, {}),
      BOOL_METHOD(BackupAgent, putCompressed, {}, {}, {}),
      BOOL_METHOD(BackupAgent, putMany, {}),
      BOOL_METHOD(BackupAgent, putManyCompressed, {}, {}, {}),
      BOOL_METHOD(BackupAgent, punch, {}),
      BOOL_METHOD(BackupAgent, punchMany, {}),
      BOOL_METHOD(BackupAgent, truncate, {}),
      BOOL_METHOD(BackupAgent, flush, {}),
      VALUE_METHOD(BackupAgent, get, {}, {}),
      VALUE_METHOD(BackupAgent, getCompressed, {}, {}, {}, {}),
      BOOL_METHOD(BackupAgent, authorize, {}),
      VALUE_METHOD(BackupAgent, authorizeV2, {}),
      BOOL_METHOD(BackupAgent, check),
      VALUE_METHOD(EndpointManager, ping, {}),
      VALUE_METHOD(EndpointManager, get_work_items, {}, {}),
      BOOL_METHOD(EndpointManager, complete_work_item, {}, {}, {}),
      VALUE_METHOD(EndpointManager, get_transfer_server_info, {}, {}),
  };
  return methods;
}

}  // namespace fuzz
