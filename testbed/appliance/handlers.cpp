// The appliance's answers to its services: journal first, then the scripted reaction, else the state.
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <iostream>
#include <sstream>
#include <string_view>

#include "BackupAgent.h"
#include "BackupManager.h"
#include "EndpointManager.h"
#include "appliance_internal.h"
#include "block_codec.h"
#include "record_text.h"

namespace testbed {

namespace {

using rezeze::InvalidOperation;

// Error codes the stand-in puts in InvalidOperation.What.
enum Refusal { kBadRequest = 1, kHashMismatch = 2, kBadCompressedData = 3, kUnknownCompression = 4,
               kNotAuthorized = 5, kUnknownSystem = 6 };

// Does not return, so callers need no return after it. `what` is a Refusal code, or the script's
// own code when Begin passes on a scripted refusal.
[[noreturn]] void Refuse(int32_t what, const std::string& why) {
  InvalidOperation error;
  error.What = what;
  error.Why = why;
  throw error;
}

// Empty text gives no items, inner empty items are kept and a trailing separator adds none:
// "a,,b," gives "a", "" and "b".
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, separator);) items.push_back(item);
  return items;
}

// This and the overloads below turn the script's text into a method's answer. Begin picks one by
// the type of the result, so a method with a new result type needs an overload here before it can
// pass that result to Begin.
void ParseValue(const std::string& text, std::string& out) { out = text; }
// Other text, such as "yes" or "TRUE", quietly means false.
void ParseValue(const std::string& text, bool& out) { out = text == "true" || text == "1"; }
void ParseValue(const std::string& text, std::vector<std::string>& out) { out = Split(text, ','); }
// "3=1,5" gives {3: 1, 5: 0}, since a key without "=" gets 0. A repeated key keeps its last value,
// and text that does not start with a number makes std::stoi throw out of the call.
void ParseValue(const std::string& text, std::map<int32_t, int32_t>& out) {
  out.clear();
  for (const auto& item : Split(text, ',')) {
    auto eq = item.find('=');
    out[std::stoi(item.substr(0, eq))] = eq == std::string::npos ? 0 : std::stoi(item.substr(eq + 1));
  }
}
// "v1=s1,v2" gives v1 with snapshot s1 and v2 with its snapshot_name left unset. The first "="
// splits an item, so a snapshot name may contain "=" but not a comma.
void ParseValue(const std::string& text, std::vector<rezeze::SNAPSHOT_NAME>& out) {
  out.clear();
  for (const auto& item : Split(text, ',')) {
    rezeze::SNAPSHOT_NAME name;
    auto eq = item.find('=');
    name.volume_uuid = item.substr(0, eq);
    if (eq != std::string::npos) name.snapshot_name = item.substr(eq + 1);
    out.push_back(name);
  }
}
// Takes the generated structs through their common base. The text must be in Thrift's own JSON
// protocol form, which is not the plain JSON one would write by field name; text the protocol
// cannot read makes it throw.
void ParseValue(const std::string& text, apache::thrift::TBase& out) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  apache::thrift::protocol::TJSONProtocol json(buffer);
  out.read(&json);
}

// What the three service handlers share: the appliance, the connection they serve and the opening
// step of a call. A method first calls Begin or BeginVoid, and where that gives no answer it works
// out the default one through State and the volume store.
class Handler {
 public:
  Handler(ApplianceStandIn& appliance, std::shared_ptr<Connection> connection)
      : appliance_(appliance), connection_(std::move(connection)) {}

 protected:
  // Journals the call and applies its reaction: an InvalidOperation is thrown, a value is parsed into
  // `result` (then true). Other reactions are carried out once the default answer is made.
  template <class T>
  bool Begin(const char* method, CallArgs args, T* result) {
    // Comes before any decision, so a call that is then refused by the script is in the journal
    // too. It also sets `pending`, which the lines below read.
    appliance_.internals().Record(*connection_, method, std::move(args));
    const auto& reaction = connection_->pending;
    if (!reaction) return false;
    if (reaction->kind == Reaction::Kind::Invalid) Refuse(reaction->code, reaction->why);
    // `result` is null for calls from BeginVoid, where there is nothing to parse a value into.
    if (reaction->kind == Reaction::Kind::Value && result) {
      ParseValue(reaction->text, *result);
      return true;
    }
    // The reaction stays in the connection, and the method goes on to make its default answer.
    return false;
  }
  void BeginVoid(const char* method, CallArgs args) {
    // The string type merely satisfies the template. With a null result a scripted value has no
    // effect here, while a scripted refusal is still thrown.
    Begin(method, std::move(args), static_cast<std::string*>(nullptr));
  }

  template <class F>
  auto State(F&& f) {
    // Runs `f` on the appliance's ManagerState and returns what it returns. The handlers keep
    // these callbacks to lookups, copies and small updates; volume access and compression happen
    // outside them.
    return appliance_.WithState(std::forward<F>(f));
  }

  ApplianceStandIn& appliance_;
  std::shared_ptr<Connection> connection_;
};

// Answers the manager service from ManagerState. Where the default is a plain true, a method may
// ignore what Begin returns: `result` starts as true and changes only if the script supplied a
// value. Permissions are journaled, but outside isRegistered they are not checked against the
// registrations.
class ManagerHandler : public rezeze::BackupManagerIf, Handler {
 public:
  using Handler::Handler;

 private:
  // A completion answered by default: recorded, and when it succeeded and the script asks for it,
  // the volume files copied as this backup's. A copy that fails is told on stderr (the missing copy
  // then fails the test that reads it); the agent's answer stays.
  void Complete(bool status, const std::string& reason) {
    // The completion is recorded whatever its status, and the copy flag is read in the same step.
    // The copying itself waits until the state callback has ended.
    const bool keep = State([&](ManagerState& s) {
      s.completions.emplace_back(status, reason);
      return s.keepBackupCopies;
    });
    if (!status || !keep) return;
    int number = 0;
    if (std::string error = appliance_.internals().volumes.KeepCopies(&number); !error.empty())
      std::cerr << "appliance stand-in: backup copy " << number << ": " << error << "\n";
  }

 public:
  void getUuid(std::string& _return) override {
    if (Begin("getUuid", {}, &_return)) return;
    _return = State([](ManagerState& s) { return s.uuid; });
  }

  bool isRegistered(const std::string& perm, const std::string& uuid) override {
    bool result = false;
    if (Begin("isRegistered", CallArgs().Text("perm", perm).Text("uuid", uuid), &result)) return result;
    // The pair is uuid first, then permission, the reverse of the argument order. It must match
    // the order registerProtectedSystem inserts.
    return State([&](ManagerState& s) { return s.registered.count({uuid, perm}) > 0; });
  }

  void getDeviceEncryptionPassphrase(std::string& _return, const std::string& perm,
                                     const std::string& uuid) override {
    if (Begin("getDeviceEncryptionPassphrase", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    _return = State([](ManagerState& s) { return s.passphrase; });
  }

  void registerProtectedSystem(std::string& _return, const std::string& reg, const rezeze::ProtectedSystem& system,
                               const std::string& username, const std::string& password) override {
    CallArgs args;
    args.Text("reg", reg).Record("system", system).Text("username", username).Text("password", password);
    // The result is kept instead of returning early: a scripted answer replaces just the returned
    // id, and the registration below still happens. A scripted refusal throws here and registers
    // nothing.
    bool scripted = Begin("registerProtectedSystem", std::move(args), &_return);
    State([&](ManagerState& s) {
      // Appliance mode (no reg) answers the machine's GUID; cloud mode a permission id.
      if (!scripted) _return = reg.empty() ? s.uuid : s.permId;
      // With s.uuid "M", s.permId "P" and a system "A", an empty `reg` returns "M" and registers A
      // and M under an empty permission. A non-empty `reg` returns "P" and registers both under
      // "P". A scripted id takes the place of "P", so later isRegistered calls must carry that id.
      std::string perm = reg.empty() ? std::string() : _return;
      // A system sent without a uuid is filed under the state's own.
      std::string key = system.uuid.empty() ? s.uuid : system.uuid;
      s.registered.insert({key, perm});
      // Lets isRegistered succeed for s.uuid too, whichever id the system itself carried.
      s.registered.insert({s.uuid, perm});
      s.systems[key] = system;
      s.registrations.push_back({reg, username, password, _return, system});
    });
  }

  bool updateProtectedSystem(const std::string& perm, const rezeze::ProtectedSystem& system) override {
    bool result = true;
    if (Begin("updateProtectedSystem", CallArgs().Text("perm", perm).Record("system", system), &result))
      return result;
    // Files the system under the uuid exactly as sent, without the fallback registration has, and
    // adds an entry if there was none.
    State([&](ManagerState& s) { s.systems[system.uuid] = system; });
    return true;
  }

  void getProtectedSystem(rezeze::ProtectedSystem& _return, const std::string& perm,
                          const std::string& uuid) override {
    if (Begin("getProtectedSystem", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    bool found = State([&](ManagerState& s) {
      auto it = s.systems.find(uuid);
      if (it == s.systems.end()) return false;
      _return = it->second;
      return true;
    });
    // Thrown after the state callback has returned, which is why the callback reports just whether
    // it found the system.
    if (!found) Refuse(kUnknownSystem, "no protected system " + uuid);
  }

  bool checkin(const std::string& perm, const std::string& uuid) override {
    bool result = true;
    // The return value is not needed: `result` is already the default answer unless the script has
    // overwritten it.
    Begin("checkin", CallArgs().Text("perm", perm).Text("uuid", uuid), &result);
    return result;
  }

  void startBackup(rezeze::VolumeTransferServer& _return, const std::string& perm, const std::string& uuid) override {
    if (Begin("startBackup", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    State([&](ManagerState& s) {
      _return.ipAddress = s.transferHost;
      _return.sessionKey = s.sessionKey;
    });
    // Asked of the appliance, not kept in the state. A scripted answer returns earlier and so has
    // to bring its own port.
    _return.port = appliance_.AgentPort();
  }

  bool backupCompleteCheck(const std::string& perm, const std::string& uuid) override {
    bool result = true;
    Begin("backupCompleteCheck", CallArgs().Text("perm", perm).Text("uuid", uuid), &result);
    return result;
  }

  bool backupComplete(const std::string& perm, const std::string& uuid, bool status,
                      const std::string& reason) override {
    bool result = true;
    CallArgs args;
    args.Text("perm", perm).Text("uuid", uuid).Flag("status", status).Text("reason", reason);
    // A scripted answer skips Complete, so such a call adds no completion and copies no volumes.
    if (Begin("backupComplete", std::move(args), &result)) return result;
    Complete(status, reason);
    return true;
  }

  void getPendingJob(rezeze::WorkMessage& _return, const std::string& perm, const std::string& uuid) override {
    if (Begin("getPendingJob", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    State([&](ManagerState& s) {
      // With no job queued, the answer is a WorkMessage with its default fields.
      if (s.jobs.empty()) return;
      _return = s.jobs.front();
      // Taking the job off the queue means it is handed out once. A scripted answer returns before
      // this and leaves the queue as it was.
      s.jobs.pop_front();
    });
  }

  void percentageComplete(const std::string& perm, const std::string& uuid, int32_t percentage) override {
    BeginVoid("percentageComplete",
              CallArgs().Text("perm", perm).Text("uuid", uuid).Number("percentageCompleted", percentage));
    // Not reached when the script refuses the call, so the last percentage stays at the previous
    // one.
    State([&](ManagerState& s) { s.lastPercentage = percentage; });
  }

  void ping(std::string& _return, const std::string& pingmsg) override {
    if (Begin("ping", CallArgs().Text("pingmsg", pingmsg), &_return)) return;
    // Echoes the message unless the state sets a fixed answer.
    _return = State([&](ManagerState& s) { return s.pingAnswer.value_or(pingmsg); });
  }

  void getLastSnapshotName(std::string& _return, const std::string& perm, const std::string& uuid) override {
    if (Begin("getLastSnapshotName", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    _return = State([](ManagerState& s) { return s.lastSnapshotName; });
  }

  void getLastSnapshotNames(std::vector<rezeze::SNAPSHOT_NAME>& _return, const std::string& perm,
                            const std::string& uuid) override {
    if (Begin("getLastSnapshotNames", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    State([&](ManagerState& s) {
      for (const auto& [volume, name] : s.lastSnapshots) {
        // One entry per volume that setLastSnapshotNames or the state's owner has put in the map;
        // an empty map gives an empty list.
        rezeze::SNAPSHOT_NAME entry;
        entry.volume_uuid = volume;
        entry.snapshot_name = name;
        _return.push_back(entry);
      }
    });
  }

  void setLastSnapshotNames(std::string& _return, const std::string& perm, const std::string& uuid,
                            const std::vector<rezeze::Volume>& volumes) override {
    std::vector<std::string> ids;
    for (const auto& v : volumes) ids.push_back(v.uuid);
    if (Begin("setLastSnapshotNames", CallArgs().Text("perm", perm).Text("uuid", uuid).Texts("volumes", ids),
              &_return))
      return;
    State([&](ManagerState& s) {
      // The name joins the number of registrations to the number of volumes already named plus
      // those in this call. With one registration and an empty map, two volumes give
      // "snapshot-1-2"; sending the same two again gives "snapshot-1-4", because known volumes
      // count again.
      s.lastSnapshotName = "snapshot-" + std::to_string(s.registrations.size()) + "-" +
                           std::to_string(s.lastSnapshots.size() + volumes.size());
      // The volumes of one call share one name, which getLastSnapshotName then returns as well.
      for (const auto& id : ids) s.lastSnapshots[id] = s.lastSnapshotName;
      _return = s.lastSnapshotName;
    });
  }

  bool applianceCanVirtualize() override {
    bool result = true;
    Begin("applianceCanVirtualize", {}, &result);
    return result;
  }

  void sendVolumeAlerts(const std::string& perm, const std::string& uuid, const std::vector<std::string>& missing,
                        const std::vector<std::string>& failed, const std::vector<std::string>& conflicting,
                        bool backupComplete) override {
    // The alerts go into the journal and change no state, so a test looks for them there.
    BeginVoid("sendVolumeAlerts", CallArgs()
                                      .Text("perm", perm)
                                      .Text("uuid", uuid)
                                      .Texts("missing", missing)
                                      .Texts("failed", failed)
                                      .Texts("conflicting", conflicting)
                                      .Flag("backupComplete", backupComplete));
  }

  void getClusterInfo(rezeze::Cluster& _return, const std::string& perm, const std::string& uuid) override {
    if (Begin("getClusterInfo", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    _return = State([](ManagerState& s) { return s.cluster; });
  }

  void setClusterInfo(const std::string& perm, const std::string& uuid, const rezeze::Cluster& clusterInfo) override {
    BeginVoid("setClusterInfo", CallArgs().Text("perm", perm).Text("uuid", uuid).Record("clusterInfo", clusterInfo));
    // Replaces the whole record, which getClusterInfo then returns.
    State([&](ManagerState& s) { s.cluster = clusterInfo; });
  }

  bool canTransferDumps() override {
    bool result = true;
    Begin("canTransferDumps", {}, &result);
    return result;
  }

  void getApplianceFeatures(std::map<int32_t, int32_t>& _return) override {
    if (Begin("getApplianceFeatures", {}, &_return)) return;
    _return = State([](ManagerState& s) { return s.features; });
  }

  bool backupComplete2(const std::string& perm, const std::string& uuid, bool status, const std::string& reason,
                       bool rollback) override {
    bool result = true;
    CallArgs args;
    args.Text("perm", perm).Text("uuid", uuid).Flag("status", status).Text("reason", reason).Flag("rollback", rollback);
    if (Begin("backupComplete2", std::move(args), &result)) return result;
    // `rollback` is journaled but does not alter the outcome: the completion is handled as in
    // backupComplete.
    Complete(status, reason);
    return true;
  }

  void sendAgentConfiguration(const std::string& perm, const std::string& uuid,
                              const std::map<std::string, std::string>& config, const std::string& configStr) override {
    BeginVoid("sendAgentConfiguration",
              CallArgs().Text("perm", perm).Text("uuid", uuid).TextMap("config", config).Text("config_str", configStr));
    State([&](ManagerState& s) {
      // The map and the text are stored as sent, without comparing one with the other.
      s.agentConfiguration = config;
      s.agentConfigurationText = configStr;
    });
  }

  void sendDiskMetadata(const std::string& perm, const std::string& uuid,
                        const std::vector<rezeze::DiskMetadata>& meta) override {
    CallArgs args;
    args.Text("perm", perm).Text("uuid", uuid);
    // Each disk becomes its own journal argument, "meta[0]", "meta[1]" and so on. An empty list
    // leaves just perm and uuid.
    for (size_t i = 0; i < meta.size(); ++i) args.Record("meta[" + std::to_string(i) + "]", meta[i]);
    BeginVoid("sendDiskMetadata", std::move(args));
    State([&](ManagerState& s) { s.diskMetadata = meta; });
  }

  void getParamsJSON(std::string& _return, const std::string& perm, const std::string& uuid) override {
    if (Begin("getParamsJSON", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    _return = State([](ManagerState& s) { return s.paramsJson; });
  }

  void sendLocalCacheVerificationStats(const std::string& perm, const std::string& uuid,
                                       const rezeze::LocalCacheVerificationStats& stats) override {
    BeginVoid("sendLocalCacheVerificationStats",
              CallArgs().Text("perm", perm).Text("uuid", uuid).Record("local_cache_verification_stats", stats));
    State([&](ManagerState& s) { s.cacheStats = stats; });
  }
};

// Answers the data service from the volume store. A call goes through Begin first, then its
// payload is checked, and only then is a volume read or changed. The store reports errors as text,
// which Check turns into an InvalidOperation; ManagerState decides which volumes are unreachable,
// dirty or answered with digests.
class AgentHandler : public rezeze::BackupAgentIf, Handler {
 public:
  using Handler::Handler;

  void getCompressionMethods(std::vector<std::string>& _return) override {
    if (Begin("getCompressionMethods", {}, &_return)) return;
    _return = State([](ManagerState& s) { return s.compressionMethods; });
  }

  // put and putCompressed answer false when they accept the block.
  bool put(const rezeze::Data& volumeData) override {
    bool result = false;
    if (Begin("put", CallArgs().Block("volumeData", volumeData), &result)) return result;
    Store(volumeData, Plain(volumeData));
    return false;
  }

  bool testPut(const rezeze::Data& testPutData) override {
    bool result = false;
    if (Begin("testPut", CallArgs().Block("testPutData", testPutData), &result)) return result;
    // Checks the length and digest as put does, but writes nothing.
    CheckDigest(testPutData, Plain(testPutData));
    return false;
  }

  void testGet(rezeze::Data& _return, const rezeze::Get& testGetData) override {
    if (Begin("testGet", CallArgs().Record("testGetData", testGetData), &_return)) return;
    // Dirty data is withheld here as in a get without allowDirty, though the unreachable volumes
    // are not consulted.
    Read(_return, testGetData, false);
  }

  bool putCompressed(const rezeze::Data& volumeData, const std::string& algorithm, int32_t level) override {
    bool result = false;
    CallArgs args;
    args.Block("volumeData", volumeData).Text("algorithm", algorithm).Number("level", level);
    if (Begin("putCompressed", std::move(args), &result)) return result;
    // The digest is checked against the unpacked block, not the compressed bytes. `level` is just
    // journaled, since unpacking does not need it. The unpacked string is a temporary that lives
    // until Store returns.
    Store(volumeData, Unpacked(volumeData, algorithm));
    return false;
  }

  bool putMany(const rezeze::DataList& volumeDataList) override {
    bool result = false;
    if (Begin("putMany", CallArgs().Blocks("volumeDataList", volumeDataList), &result)) return result;
    // Blocks are stored in list order. One that is refused ends the call, and those before it stay
    // written.
    for (const auto& item : volumeDataList.items) Store(item, Plain(item));
    return false;
  }

  bool putManyCompressed(const rezeze::DataList& volumeDataList, const std::string& method, int32_t level) override {
    bool result = false;
    CallArgs args;
    args.Blocks("volumeDataList", volumeDataList).Text("method", method).Number("level", level);
    if (Begin("putManyCompressed", std::move(args), &result)) return result;
    for (const auto& item : volumeDataList.items) Store(item, Unpacked(item, method));
    return false;
  }

  bool punch(const rezeze::Punch& punch) override {
    bool result = true;
    if (Begin("punch", CallArgs().Record("punch", punch), &result)) return result;
    // The store takes a list of ranges, so a single punch is a list of one.
    Check(appliance_.internals().volumes.Punch(punch.volumeId, {{punch.offset, punch.length}}));
    return true;
  }

  bool punchMany(const rezeze::PunchMany& punch) override {
    bool result = true;
    CallArgs args;
    // The batch may hold millions of ranges: journal its size, not every range.
    args.Text("volumeId", punch.volumeId).Number("elements", static_cast<int64_t>(punch.elements.size()));
    // Kept before Begin can throw or return, so the full ranges are available even for a call the
    // script answers or refuses.
    State([&](ManagerState& s) { s.punchManyRequests.push_back(punch); });
    if (Begin("punchMany", std::move(args), &result)) return result;
    // The returned value does not matter here: Unreachable has left a Close reaction on the
    // connection.
    if (Unreachable(punch.volumeId)) return result;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    ranges.reserve(punch.elements.size());
    for (const auto& element : punch.elements) ranges.emplace_back(element.offset, element.length);
    // The whole batch goes to the store in one call.
    Check(appliance_.internals().volumes.Punch(punch.volumeId, ranges));
    return true;
  }

  bool truncate(const rezeze::Truncate& trunc) override {
    bool result = true;
    if (Begin("truncate", CallArgs().Record("trunc", trunc), &result)) return result;
    Check(appliance_.internals().volumes.Truncate(trunc.volumeId, trunc.length));
    return true;
  }

  bool flush(const std::string& volumeId) override {
    bool result = true;
    if (Begin("flush", CallArgs().Text("volumeId", volumeId), &result)) return result;
    Check(appliance_.internals().volumes.Flush(volumeId));
    return true;
  }

  void get(rezeze::Data& _return, const rezeze::Get& params, bool allowDirty) override {
    if (Begin("get", CallArgs().Record("params", params).Flag("allow_dirty", allowDirty), &_return)) return;
    // Asked after Begin, so a scripted value or refusal takes precedence over the volume being
    // unreachable.
    if (Unreachable(params.volumeId)) return;
    Read(_return, params, allowDirty);
  }

  // The answer's data is the compressed range and its dataLen the compressed length, as putCompressed
  // sends them.
  void getCompressed(rezeze::Data& _return, const rezeze::Get& params, const std::string& method, int32_t level,
                     bool allowDirty) override {
    CallArgs args;
    args.Record("params", params).Text("method", method).Number("level", level).Flag("allow_dirty", allowDirty);
    if (Begin("getCompressed", std::move(args), &_return)) return;
    if (Unreachable(params.volumeId)) return;
    // Refused before the volume is read, so an unknown method fails in the same way for an empty
    // or dirty range.
    if (!IsKnownCompression(method)) Refuse(kUnknownCompression, "unknown compression " + method);
    Read(_return, params, allowDirty);
    // An empty range, including one withheld as dirty, goes out as it is with dataLen 0.
    // Compressing it would yield a non-empty frame that looks like data.
    if (_return.data.empty()) return;
    auto packed = CompressBlock(method, _return.data, level);
    if (!packed) Refuse(kBadCompressedData, "cannot compress with " + method);
    _return.data = *packed;
    // dataOffset still refers to the uncompressed range; just the data and its length are
    // replaced.
    _return.dataLen = static_cast<int64_t>(packed->size());
  }

  bool authorize(const std::string& perm) override {
    bool result = false;
    if (Begin("authorize", CallArgs().Text("perm", perm), &result)) return result;
    return Accepted(perm);
  }

  void authorizeV2(std::string& _return, const std::string& perm) override {
    if (Begin("authorizeV2", CallArgs().Text("perm", perm), &_return)) return;
    // A permission that is not accepted is an exception here, whereas authorize answers false.
    if (!Accepted(perm)) Refuse(kNotAuthorized, "not authorized");
    // Built from the connection's id: connection 7 gets "session-7", however often it asks.
    _return = "session-" + std::to_string(connection_->id);
  }

  bool check() override {
    bool result = true;
    Begin("check", {}, &result);
    return result;
  }

 private:
  // An empty text means the store succeeded. Other text becomes the reason in the refusal.
  static void Check(const std::string& error) {
    if (!error.empty()) Refuse(kBadRequest, error);
  }

  // An unreachable volume's call closes the connection unanswered.
  bool Unreachable(const std::string& volumeId) {
    if (!State([&](ManagerState& s) { return s.unreachableVolumes.count(volumeId) > 0; })) return false;
    Reaction close = Reaction::Close();
    // The Close replaces the scripted reaction, so that reaction's hook is carried over; otherwise
    // it would be lost.
    if (connection_->pending) close.hook = connection_->pending->hook;
    connection_->pending = close;
    return true;
  }

  bool Accepted(const std::string& perm) {
    // An empty set accepts every permission, so a test that wants refusals must list at least one.
    return State([&](ManagerState& s) { return s.acceptedPerms.empty() || s.acceptedPerms.count(perm) > 0; });
  }

  // The block bytes of a plain put: the first dataLen bytes of data (a view of them, not a copy).
  static std::string_view Plain(const rezeze::Data& d) {
    // `data` may be longer than dataLen but not shorter: with 10 bytes of data, 8 gives the first
    // 8, while 12 or -1 is refused. The view points into `d`, which must outlive it.
    if (d.dataLen < 0 || static_cast<uint64_t>(d.dataLen) > d.data.size())
      Refuse(kBadRequest, "dataLen " + std::to_string(d.dataLen) + " does not fit " +
                              std::to_string(d.data.size()) + " bytes of data");
    return std::string_view(d.data).substr(0, static_cast<size_t>(d.dataLen));
  }

  // The block bytes of a compressed put: dataLen is the compressed length; the block is bounded.
  std::string Unpacked(const rezeze::Data& d, const std::string& method) {
    if (!IsKnownCompression(method)) Refuse(kUnknownCompression, "unknown compression " + method);
    size_t bound = State([](ManagerState& s) { return s.maxBlockBytes; });
    // Plain checks the compressed length before unpacking. A block that would grow past the bound
    // fails here just like a damaged one, with kBadCompressedData.
    auto block = DecompressBlock(method, Plain(d), bound);
    if (!block) Refuse(kBadCompressedData, "cannot decompress " + method + " block at " + std::to_string(d.dataOffset));
    return *block;
  }

  // Boot records and extent files come without a digest; every other block's is checked.
  static void CheckDigest(const rezeze::Data& d, std::string_view block) {
    // dataHash must hold the 32 raw digest bytes; a hexadecimal text would not match.
    if (!d.dataHash.empty() && BlockDigest(block) != d.dataHash)
      Refuse(kHashMismatch, "dataHash does not match the block at " + std::to_string(d.dataOffset));
  }

  void Store(const rezeze::Data& d, std::string_view block) {
    // Comes before the write, so a block with a wrong digest does not touch the volume.
    CheckDigest(d, block);
    Check(appliance_.internals().volumes.Write(d.volumeId, d.dataOffset, block));
  }

  void Read(rezeze::Data& out, const rezeze::Get& params, bool allowDirty) {
    // Filled in first, so an answer withheld as dirty still names its volume and offset, with no
    // data.
    out.volumeId = params.volumeId;
    out.dataOffset = params.dataOffset;
    out.data.clear();
    out.dataLen = 0;
    bool digests = false;
    bool dirty = State([&](ManagerState& s) {
      digests = s.digestVolumes.count(params.volumeId) > 0;
      // A volume listed here is dirty as a whole, whatever its ranges say.
      if (s.dirtyVolumes.count(params.volumeId) > 0) return true;
      auto ranges = s.dirtyRanges.find(params.volumeId);
      if (ranges == s.dirtyRanges.end()) return false;
      // Ranges exclude their end, so touching is not overlapping. With a dirty range at offset
      // 4096 of length 4096, a read of 4096 bytes from 0 is not dirty, while one of 4097 bytes is.
      for (const auto& [offset, length] : ranges->second)
        if (offset < params.dataOffset + params.dataLen && params.dataOffset < offset + length) return true;
      return false;
    });
    // Not an error: the caller recognises withheld data by dataLen 0.
    if (dirty && !allowDirty) return;
    auto& volumes = appliance_.internals().volumes;
    // For a volume in digestVolumes the same range is answered with its digest stream in place of
    // its contents.
    Check(digests ? volumes.DigestStream(params.volumeId, params.dataOffset, params.dataLen, &out.data)
                  : volumes.Read(params.volumeId, params.dataOffset, params.dataLen, &out.data));
    // Counts the bytes actually returned, which need not equal the length asked for.
    out.dataLen = static_cast<int64_t>(out.data.size());
  }
};

// Answers the endpoint service from the same ManagerState, so its ping and transfer server answers
// follow the settings the manager service uses. Work items are handed out by uuid and their
// results collected.
class EndpointHandler : public rezeze::EndpointManagerIf, Handler {
 public:
  using Handler::Handler;

  void ping(std::string& _return, const std::string& pingmsg) override {
    if (Begin("ping", CallArgs().Text("pingmsg", pingmsg), &_return)) return;
    _return = State([&](ManagerState& s) { return s.pingAnswer.value_or(pingmsg); });
  }

  void get_work_items(std::vector<rezeze::WORK_ITEM>& _return, const std::string& perm,
                      const std::string& uuid) override {
    // No ParseValue overload makes a list of work items, so a scripted value is not applied here;
    // items come from the state's queue. A scripted refusal throws before the queue is touched.
    BeginVoid("get_work_items", CallArgs().Text("uuid", uuid).Text("perm", perm));
    State([&](ManagerState& s) {
      auto queued = s.workItems.find(uuid);
      if (queued == s.workItems.end()) return;
      _return.assign(queued->second.begin(), queued->second.end());
      // The whole queue goes out in one answer and is then removed, so a second call returns
      // nothing until more is queued for that uuid.
      s.workItems.erase(queued);
    });
  }

  bool complete_work_item(const std::string& perm, const std::string& job_uuid,
                          const rezeze::WORK_ITEM_RESULT& result) override {
    bool answer = true;
    CallArgs args;
    args.Text("perm", perm).Text("job_uuid", job_uuid).Text("result", rezeze::DescribeWorkItemResult(result));
    const bool scripted = Begin("complete_work_item", std::move(args), &answer);
    // Recorded even when the script chose the answer; a scripted refusal throws earlier and leaves
    // no result.
    State([&](ManagerState& s) { s.completedItems.push_back(result); });
    return scripted ? answer : true;
  }

  void get_transfer_server_info(rezeze::VolumeTransferServer& _return, const std::string& perm,
                                const std::string& uuid) override {
    if (Begin("get_transfer_server_info", CallArgs().Text("perm", perm).Text("uuid", uuid), &_return)) return;
    State([&](ManagerState& s) {
      _return.ipAddress = s.transferHost;
      _return.sessionKey = s.sessionKey;
    });
    _return.port = appliance_.AgentPort();
  }
};

}  // namespace

// The processor owns its handler, and the handler shares the Connection, through which the caller
// can see the reaction left pending by a call. The appliance is held by reference and must outlive
// the processor.
std::shared_ptr<apache::thrift::TProcessor> MakeManagerProcessor(ApplianceStandIn& appliance,
                                                                 std::shared_ptr<Connection> connection) {
  return std::make_shared<rezeze::BackupManagerProcessor>(
      std::make_shared<ManagerHandler>(appliance, std::move(connection)));
}

std::shared_ptr<apache::thrift::TProcessor> MakeAgentProcessor(ApplianceStandIn& appliance,
                                                               std::shared_ptr<Connection> connection) {
  return std::make_shared<rezeze::BackupAgentProcessor>(std::make_shared<AgentHandler>(appliance, std::move(connection)));
}

std::shared_ptr<apache::thrift::TProcessor> MakeEndpointProcessor(ApplianceStandIn& appliance,
                                                                  std::shared_ptr<Connection> connection) {
  return std::make_shared<rezeze::EndpointManagerProcessor>(
      std::make_shared<EndpointHandler>(appliance, std::move(connection)));
}

}  // namespace testbed
