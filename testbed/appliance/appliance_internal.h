// Parts of the appliance stand-in shared by its servers and request handlers. Not for tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include "appliance.h"
#include "volume_store.h"

#include <thrift/TProcessor.h>
#include <thrift/TToString.h>

namespace apache::thrift::server {
class TThreadedServer;
}

namespace testbed {

// One accepted connection: its id, and the reaction its current call took from the script.
struct Connection {
  uint64_t id = 0;
  std::string service;
  uint64_t generation = 0;  // the service's closings when it was accepted
  std::optional<Reaction> pending;
  std::string pendingMethod;
  size_t journalIndex = SIZE_MAX;  // the journal entry of the current call; SIZE_MAX before it is journaled
  int calls = 0;
};

// The journal arguments of one call, exact and with secrets masked.
class CallArgs {
 public:
  CallArgs& Text(const std::string& name, const std::string& value);
  CallArgs& Flag(const std::string& name, bool value);
  CallArgs& Number(const std::string& name, int64_t value);
  template <class R>
  CallArgs& Record(const std::string& name, const R& value) {
    exact.emplace_back(name, apache::thrift::to_string(value));
    masked.push_back(exact.back());
    return *this;
  }
  CallArgs& Texts(const std::string& name, const std::vector<std::string>& value);
  CallArgs& TextMap(const std::string& name, const std::map<std::string, std::string>& value);
  CallArgs& Block(const std::string& name, const rezeze::Data& value);
  CallArgs& Blocks(const std::string& name, const rezeze::DataList& value);

  std::vector<std::pair<std::string, std::string>> exact, masked;
};

struct Listener {
  std::shared_ptr<apache::thrift::server::TThreadedServer> server;
  std::thread thread;
  int port = 0;
};

struct ApplianceStandIn::Internals {
  explicit Internals(std::filesystem::path volumeDir) : volumes(std::move(volumeDir)) {}

  // Journals the call and takes the method's next reaction into the connection.
  void Record(Connection& connection, const std::string& method, CallArgs args);
  // Gives the connection's current call its end time.
  void Finish(const Connection& connection);
  // Waits up to `ms`; false, sooner, when the appliance stops or the connection's listener closes.
  bool Pause(const Connection& connection, int ms);
  // Waits while silent and running; false once stopping or once the connection's listener closes.
  bool WaitWhileSilent(const Connection& connection);
  // Ends the waits of the service's connections before its listener closes (the close waits for
  // them): its generation moves on.
  void EndWaits(const std::string& service);

  VolumeStore volumes;

  mutable std::mutex scriptMutex;
  std::map<std::string, std::deque<Reaction>> script;

  mutable std::mutex journalMutex;
  mutable std::condition_variable journalChanged;
  std::vector<JournalEntry> journal;
  std::ofstream journalFile;

  std::mutex modeMutex;
  std::condition_variable modeChanged;
  bool silent = false;
  bool stopping = false;
  std::map<std::string, uint64_t> closings;  // by service: listener closes so far
  std::atomic<int> dropAfter{0};
  std::atomic<uint64_t> nextConnection{1};
  mutable std::mutex acceptedMutex;
  std::map<std::string, uint64_t> accepted;  // by service

  std::mutex listenerMutex;
  Listener manager, agent, endpoint;
};

}  // namespace testbed

namespace testbed {

// The generated processors over this appliance's handlers, for one connection.
std::shared_ptr<apache::thrift::TProcessor> MakeManagerProcessor(ApplianceStandIn& appliance,
                                                                 std::shared_ptr<Connection> connection);
std::shared_ptr<apache::thrift::TProcessor> MakeAgentProcessor(ApplianceStandIn& appliance,
                                                               std::shared_ptr<Connection> connection);
std::shared_ptr<apache::thrift::TProcessor> MakeEndpointProcessor(ApplianceStandIn& appliance,
                                                                  std::shared_ptr<Connection> connection);

}  // namespace testbed
