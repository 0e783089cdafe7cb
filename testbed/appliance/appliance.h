// The appliance stand-in: a TLS Thrift server on a loopback address serving the appliance services
// (BackupManager on a port in 9090-10000, BackupAgent on the port startBackup announces, and when
// asked EndpointManager, the management service, on its fixed port 9079), with per-method scripted
// reactions, a call journal, in-memory manager state, a sparse-file volume store and fault modes. One object is one appliance; all its methods are safe to call from any thread
// while it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rezeze_types.h"
#include "test_pki.h"

namespace testbed {

// What the appliance does with one call of a method. Kind::Default answers from the state.
struct Reaction {
  enum class Kind { Default, Value, Invalid, AppException, UnknownMethod, Close, Raw };
  Kind kind = Kind::Default;
  // Value: the result as text (see ValueText below). AppException: its message. Raw: reply bytes.
  std::string text;
  int32_t code = 0;        // Invalid: What; AppException: the exception type
  std::string why;         // Invalid: Why
  int delayMs = 0;         // waited before answering, whatever the kind
  bool always = false;     // stays at the head of the queue instead of being used up
  // Run once the call was carried out, before its answer goes out (after the delay): a test's hook,
  // for example one that advances a manual clock or ends the calling process.
  std::function<void()> hook;

  static Reaction Value(std::string text) { return Make(Kind::Value, std::move(text)); }
  static Reaction Invalid(int32_t what, std::string why) {
    Reaction r = Make(Kind::Invalid, {}, what);
    r.why = std::move(why);
    return r;
  }
  static Reaction AppException(int32_t type, std::string message) {
    return Make(Kind::AppException, std::move(message), type);
  }
  // Answers the exception message the agent reads as a missing method: type 1, "Unknown function <m>".
  static Reaction UnknownMethod() { return Make(Kind::UnknownMethod); }
  static Reaction Close() { return Make(Kind::Close); }
  static Reaction Raw(std::string bytes) { return Make(Kind::Raw, std::move(bytes)); }
  static Reaction Delay(int ms) {
    Reaction r;
    r.delayMs = ms;
    return r;
  }
  static Reaction Hook(std::function<void()> hook) {
    Reaction r;
    r.hook = std::move(hook);
    return r;
  }
  Reaction& Always() {
    always = true;
    return *this;
  }

 private:
  static Reaction Make(Kind kind, std::string text = {}, int32_t code = 0) {
    Reaction r;
    r.kind = kind;
    r.text = std::move(text);
    r.code = code;
    return r;
  }
};

// Value texts by result type: string as is; bool "true"/"false"; map<i32,i32> "k=v,k=v";
// list<string> "a,b"; list<SNAPSHOT_NAME> "volume=name,volume=name"; records in Thrift's JSON
// protocol form (RecordJson gives it).
std::string RecordJson(const apache::thrift::TBase& record);

struct JournalEntry {
  std::string service;  // "BackupManager", "BackupAgent" or "EndpointManager"
  std::string method;
  std::vector<std::pair<std::string, std::string>> args;  // name and exact printed value
  uint64_t connection = 0;
  std::chrono::system_clock::time_point time;  // when the call had been read
  // Just before its answer was written (or its connection closed in place of one); none while in
  // flight. A call the client sends after reading the answer therefore has a later `time`.
  std::optional<std::chrono::system_clock::time_point> end;
  std::string Arg(const std::string& name) const;
};

struct Registration {
  std::string reg, username, password, answer;
  rezeze::ProtectedSystem system;
};

// State the manager methods answer from and record into.
struct ManagerState {
  std::string uuid = "6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de";  // getUuid; "" is a valid answer
  std::string passphrase;                                      // getDeviceEncryptionPassphrase
  std::string permId = "perm-00000000c0de";  // registerProtectedSystem's answer when reg is set
  std::set<std::pair<std::string, std::string>> registered;  // (uuid, perm) pairs isRegistered knows
  std::vector<Registration> registrations;
  std::map<std::string, rezeze::ProtectedSystem> systems;  // by uuid
  std::deque<rezeze::WorkMessage> jobs;                    // getPendingJob; NO_OP when empty
  std::map<int32_t, int32_t> features;                     // getApplianceFeatures
  std::string paramsJson = "{}";                           // getParamsJSON
  std::map<std::string, std::string> lastSnapshots;        // volume uuid -> snapshot name
  std::string lastSnapshotName;
  rezeze::Cluster cluster;
  std::vector<rezeze::DiskMetadata> diskMetadata;
  std::optional<rezeze::LocalCacheVerificationStats> cacheStats;
  std::map<std::string, std::string> agentConfiguration;
  std::string agentConfigurationText;
  std::vector<std::pair<bool, std::string>> completions;  // backupComplete / backupComplete2
  // Each successful completion copies the volume files (ApplianceStandIn::BackupCopy).
  bool keepBackupCopies = false;
  int32_t lastPercentage = -1;
  std::string transferHost = "127.0.0.1";  // startBackup's ipAddress
  std::string sessionKey = "session-key";
  std::optional<std::string> pingAnswer;   // answered instead of the echo
  // Agent side.
  std::vector<std::string> compressionMethods{"zstd", "zlib"};
  std::set<std::string> acceptedPerms;  // authorize; empty accepts any
  std::set<std::string> dirtyVolumes;   // get answers empty there unless allow_dirty
  // Ranges (offset, length) of a volume's get positions: a get whose range meets one answers empty
  // unless allow_dirty.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> dirtyRanges;
  // Volumes whose get and getCompressed answer the digest stream instead of the stored bytes: at
  // position p / 2048 the 32-byte BLAKE3 of the block put at offset p, zero where none is.
  std::set<std::string> digestVolumes;
  // Volumes whose get, getCompressed and punchMany calls close the connection unanswered.
  std::set<std::string> unreachableVolumes;
  // Every punchMany request read, with its element list (the journal keeps only the count).
  std::vector<rezeze::PunchMany> punchManyRequests;
  size_t maxBlockBytes = 65536;         // bound of one decompressed block
  // Management service. get_work_items answers, and empties, the uuid's queue; complete_work_item
  // keeps each result whole (the journal shows it without its archive bytes) and answers true.
  std::map<std::string, std::deque<rezeze::WORK_ITEM>> workItems;  // by uuid, oldest first
  std::vector<rezeze::WORK_ITEM_RESULT> completedItems;
};

struct ApplianceOptions {
  std::filesystem::path stateDir;  // volume files, the test certificates; created when missing
  // Every listener's address: 127.0.0.1, 127.0.0.2, ... let several appliances use one fixed port.
  std::string address = "127.0.0.1";
  // Empty: a standard test certificate set is made under stateDir/pki and `certificate` picks one.
  std::filesystem::path certFile{}, keyFile{};
  std::string certificate = "server";  // server | self-signed | wrong-host
  int managerPort = 0;                 // 0: a free port in 9090-10000
  int agentPort = 0;                   // 0: any free port
  int endpointPort = 0;                // EndpointManager: 0 none; the system's is 9079
  std::filesystem::path journalFile{};  // JSON lines with secrets masked; empty: none
};

class ApplianceStandIn {
 public:
  explicit ApplianceStandIn(ApplianceOptions options);
  ~ApplianceStandIn();
  ApplianceStandIn(const ApplianceStandIn&) = delete;
  ApplianceStandIn& operator=(const ApplianceStandIn&) = delete;

  // Listens and serves both services; throws std::runtime_error when it cannot. Sets SIGPIPE to be
  // ignored in the process, as TLS writes to a departed peer would raise it.
  void Start();
  void Stop();
  int ManagerPort() const;
  int AgentPort() const;
  int EndpointPort() const;  // 0 without the management service
  // The certificate set made for this appliance (empty when certificate files were given).
  const std::optional<TestPki>& Pki() const { return pki_; }

  // Reactions queue per method, used up in order; an empty queue answers by default.
  void Script(const std::string& method, Reaction reaction);
  // Makes `reaction` the method's whole queue.
  void ReplaceScript(const std::string& method, Reaction reaction);
  void ClearScript();

  // Fault modes (silent and drop-after act on every service). Down closes the BackupManager listener (Start or SetDown(false) reopens it on the
  // same port); silent reads nothing and never answers; drop-after closes every connection when its
  // (n+1)-th call arrives (0: off).
  void SetDown(bool down);
  // Closes (or reopens on the same port) only the BackupAgent listener, ending its open
  // connections: data connections are refused while BackupManager still answers. Turning either
  // switch on also ends the scripted delays and the silence its listener's connections wait in, so
  // the close cannot hang on them; turning it off reopens its own listener only.
  void SetAgentDown(bool down);
  void SetSilent(bool silent);
  void SetDropAfter(int calls);

  // Manager and agent state, read and changed under the appliance's lock.
  template <class F>
  auto WithState(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(state_);
  }

  // TLS connections accepted so far by a service ("BackupManager", "BackupAgent", "EndpointManager"),
  // whether or not they made a call.
  uint64_t AcceptedConnections(const std::string& service) const;

  // Journal of every call the appliance read, in arrival order.
  std::vector<JournalEntry> Journal() const;
  size_t Calls(const std::string& method) const;
  // Waits until `method` was called `count` times in all; false on time-out.
  bool WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds timeout) const;

  // Volume store: the bytes put so far (holes and punched ranges read as zeros).
  std::string VolumeBytes(const std::string& volumeId) const;
  std::filesystem::path VolumeFile(const std::string& volumeId) const;
  // The volume file as it was at the `backup`-th successful completion (1 the first) while
  // keepBackupCopies is set: "<VolumeFile>.backup<N>.img".
  std::filesystem::path BackupCopy(const std::string& volumeId, int backup) const;
  // The volume's digest stream (see ManagerState::digestVolumes), whole.
  std::string DigestStream(const std::string& volumeId) const;
  int PutCount(const std::string& volumeId, int64_t offset) const;
  int FlushCount(const std::string& volumeId) const;

  // Internal: used by the request handlers.
  struct Internals;
  Internals& internals() { return *internals_; }

 private:
  // Opens the chosen listeners that are not open (Start opens all).
  void Open(bool manager, bool agent, bool endpoint);

  ApplianceOptions options_;
  std::optional<TestPki> pki_;
  mutable std::mutex mutex_;
  ManagerState state_;
  std::unique_ptr<Internals> internals_;
};

}  // namespace testbed
