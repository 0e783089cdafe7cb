/*
 * Plays the appliance inside the test process: TLS Thrift servers run the generated processors,
 * and scripted reactions change what the client gets back. Each accepted connection has one
 * Connection object, shared by its handler and its ScriptedProcessor. While the handler runs,
 * Record journals the call and leaves the next reaction for that method in `pending`;
 * ScriptedProcessor then delays, replaces or withholds the captured reply. Script, journal, modes
 * and listeners have separate mutexes. Before a listener is closed its held calls must be woken,
 * because closing joins the server thread.
 */
#include "appliance.h"

#include <thrift/TApplicationException.h>
#include <thrift/TConfiguration.h>
#include <thrift/TToString.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "appliance_internal.h"
#include "bounded_protocol.h"
#include "record_text.h"

namespace testbed {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

// Uses Thrift's own JSON encoding, which names fields by their ids, so this works for any
// generated record without code for its type.
std::string RecordJson(const apache::thrift::TBase& record) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  apache::thrift::protocol::TJSONProtocol json(buffer);
  record.write(&json);
  return buffer->getBufferAsString();
}

// Returns the first match. An unknown name gives an empty string, the same as an argument that was
// empty.
std::string JournalEntry::Arg(const std::string& name) const {
  for (const auto& [n, v] : args)
    if (n == name) return v;
  return {};
}

// ---- journal arguments

namespace {

const char* kMask = "***";

// The words match anywhere in the name and in any case, so "apiKey" counts as secret. "perm" and
// "reg" must be the whole name, because as parts they would also hide "permissions" or "region".
bool IsSecretName(const std::string& name) {
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "pass", "secret", "token", "key"})
    if (lower.find(word) != std::string::npos) return true;
  return lower == "perm" || lower == "reg";
}

std::string Join(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text + "]";
}

}  // namespace

// Two lists grow side by side: `exact` for the journal in memory, `masked` for the journal file.
// Every builder method must add to both. An empty secret stays empty in the file, so a reader can
// see that none was sent.
CallArgs& CallArgs::Text(const std::string& name, const std::string& value) {
  exact.emplace_back(name, value);
  masked.emplace_back(name, IsSecretName(name) && !value.empty() ? kMask : value);
  return *this;
}

CallArgs& CallArgs::Flag(const std::string& name, bool value) {
  exact.emplace_back(name, value ? "1" : "0");
  masked.push_back(exact.back());
  return *this;
}

CallArgs& CallArgs::Number(const std::string& name, int64_t value) {
  exact.emplace_back(name, std::to_string(value));
  masked.push_back(exact.back());
  return *this;
}

CallArgs& CallArgs::Texts(const std::string& name, const std::vector<std::string>& value) {
  exact.emplace_back(name, Join(value));
  masked.push_back(exact.back());
  return *this;
}

// Masking goes by the keys inside the map, not by the argument's name. {user: a, password: x} is
// stored as "{password: x, user: a}" and written to the file as "{password: ***, user: a}"; the
// order is the map's key order.
CallArgs& CallArgs::TextMap(const std::string& name, const std::map<std::string, std::string>& value) {
  std::string plain = "{", hidden = "{";
  bool first = true;
  for (const auto& [k, v] : value) {
    std::string sep = first ? "" : ", ";
    first = false;
    plain += sep + k + ": " + v;
    hidden += sep + k + ": " + (IsSecretName(k) && !v.empty() ? kMask : v);
  }
  exact.emplace_back(name, plain + "}");
  masked.emplace_back(name, hidden + "}");
  return *this;
}

CallArgs& CallArgs::Block(const std::string& name, const rezeze::Data& value) {
  exact.emplace_back(name, rezeze::DescribeData(value));
  masked.push_back(exact.back());
  return *this;
}

CallArgs& CallArgs::Blocks(const std::string& name, const rezeze::DataList& value) {
  exact.emplace_back(name, rezeze::DescribeDataList(value));
  masked.push_back(exact.back());
  return *this;
}

// ---- internals

namespace {

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// "YYYY-MM-DDThh:mm:ss.uuuuuuZ". The calendar part comes from strftime, which bounds every field, and
// the microseconds are counted from the whole second below, so they lie in 0..999999 before the epoch
// too. Microseconds, so that a call's end and the next call's arrival rarely share a time.
std::string TimeText(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = time.time_since_epoch();
  // floor rounds towards the past, where a plain cast would round towards zero. A time 0.25 s
  // before the epoch gives second -1 and 750000 microseconds, not second 0 and -250000.
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - wholeSeconds).count();
  const std::time_t seconds = static_cast<std::time_t>(wholeSeconds.count());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char calendar[32];
  const std::size_t length = std::strftime(calendar, sizeof calendar, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[16];  // room for any int, so the text cannot be cut
  std::snprintf(fraction, sizeof fraction, ".%06dZ", static_cast<int>(micros));
  return std::string(calendar, length) + fraction;
}

}  // namespace

// Runs inside the handler, before any reply leaves, so a test can see a call in the journal while
// its answer is still held back. The two mutexes are taken one after the other and not nested.
void ApplianceStandIn::Internals::Record(Connection& connection, const std::string& method, CallArgs args) {
  {
    std::lock_guard<std::mutex> lock(scriptMutex);
    auto& queue = script[method];
    // Clears the reaction of the connection's previous call, which would otherwise be applied
    // again when this method has none queued.
    connection.pending.reset();
    if (!queue.empty()) {
      connection.pending = queue.front();
      // An `always` reaction stays at the front, so later ones are not reached until the queue is
      // replaced or cleared. With A, then B marked always, then C, the calls get A, B, B and so
      // on.
      if (!queue.front().always) queue.pop_front();
    }
    connection.pendingMethod = method;
  }
  // Only `exact` is moved out; `args.masked` is still needed for the file line below.
  JournalEntry entry{connection.service, method, std::move(args.exact), connection.id,
                     std::chrono::system_clock::now(), std::nullopt};
  std::lock_guard<std::mutex> lock(journalMutex);
  if (journalFile.is_open()) {
    std::string line = "{\"time\":" + JsonText(TimeText(entry.time)) + ",\"connection\":" +
                       std::to_string(entry.connection) + ",\"service\":" + JsonText(entry.service) +
                       ",\"method\":" + JsonText(method) + ",\"args\":{";
    for (size_t i = 0; i < args.masked.size(); ++i)
      line += (i ? "," : "") + JsonText(args.masked[i].first) + ":" + JsonText(args.masked[i].second);
    journalFile << line << "}}\n" << std::flush;
  }
  // An index and not a pointer, because the vector may move its entries as it grows. Finish uses
  // it to find the entry again.
  connection.journalIndex = journal.size();
  journal.push_back(std::move(entry));
  journalChanged.notify_all();
}

void ApplianceStandIn::Internals::Finish(const Connection& connection) {
  std::lock_guard<std::mutex> lock(journalMutex);
  // SIZE_MAX marks a call that the handler did not journal; there is no entry to stamp.
  if (connection.journalIndex >= journal.size()) return;
  const auto end = std::chrono::system_clock::now();
  journal[connection.journalIndex].end = end;
  // The end of the connection's call in flight (a connection carries one call at a time).
  if (journalFile.is_open())
    journalFile << "{\"end\":" << JsonText(TimeText(end)) << ",\"connection\":" << connection.id << "}\n" << std::flush;
}

bool ApplianceStandIn::Internals::Pause(const Connection& connection, int ms) {
  std::unique_lock<std::mutex> lock(modeMutex);
  return !modeChanged.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return stopping || closings[connection.service] != connection.generation; });
}

// Holds a call for as long as silent mode lasts. True means the call may go on; if the service was
// closed in the meantime the result is false, even when the silence has ended too.
bool ApplianceStandIn::Internals::WaitWhileSilent(const Connection& connection) {
  std::unique_lock<std::mutex> lock(modeMutex);
  auto closed = [&] { return stopping || closings[connection.service] != connection.generation; };
  modeChanged.wait(lock, [&] { return closed() || !silent; });
  return !closed();
}

// Ends the waits of the connections that exist now. Those accepted later take over the new count
// and are not affected.
void ApplianceStandIn::Internals::EndWaits(const std::string& service) {
  {
    // The count changes under the mutex so that a waiter cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(modeMutex);
    ++closings[service];
  }
  modeChanged.notify_all();
}

// ---- serving

namespace {

// Listening is done once, before the server runs, so that a busy port can be told at once.
class LoopbackTlsServerSocket : public apache::thrift::transport::TSSLServerSocket {
 public:
  using TSSLServerSocket::TSSLServerSocket;
  // The server calls listen() again when it starts to serve; the flag turns that into a no-op,
  // since the port is already bound. It is set after the call, so a failed attempt leaves it
  // false.
  void listen() override {
    if (!listening_) TSSLServerSocket::listen();
    listening_ = true;
  }

 private:
  bool listening_ = false;
};

// Builds a complete binary exception message. The sequence number is passed in so that the answer
// carries the number of the call it belongs to.
std::string ExceptionReply(const std::string& method, int32_t seqid, int32_t type, const std::string& message) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(buffer);
  p.writeMessageBegin(method, apache::thrift::protocol::T_EXCEPTION, seqid);
  TApplicationException(static_cast<TApplicationException::TApplicationExceptionType>(type), message).write(&p);
  p.writeMessageEnd();
  return buffer->getBufferAsString();
}

// Reads the number out of an encoded reply: 4 bytes of version and type, 4 bytes of name length,
// the name, then the sequence number, all big-endian. For a name of 4 letters it sits in bytes 12
// to 15. A reply too short for that, such as an empty one, gives 0.
int32_t ReplySeqid(const std::string& reply) {
  if (reply.size() < 8) return 0;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(reply[i])); };
  uint32_t nameLength = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
  size_t at = 8 + nameLength;
  if (reply.size() < at + 4) return 0;
  return static_cast<int32_t>(byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
}

// Runs the generated processor against a capture buffer, then answers as the call's reaction says.
class ScriptedProcessor : public apache::thrift::TProcessor {
 public:
  ScriptedProcessor(ApplianceStandIn& appliance, std::shared_ptr<Connection> connection,
                    std::shared_ptr<apache::thrift::TProcessor> inner)
      : appliance_(appliance), connection_(std::move(connection)), inner_(std::move(inner)) {}

  // Handles one call. A result of false makes the server close the connection, which is how the
  // reactions and modes drop a client.
  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out, void* context) override {
    auto& internals = appliance_.internals();
    // Waits before anything is read, so a call sent during silence is not in the journal until the
    // silence ends.
    if (!internals.WaitWhileSilent(*connection_)) return false;
    int dropAfter = internals.dropAfter.load();
    // With a limit of 2, two calls are handled and the third is dropped. The count belongs to the
    // connection, so a reconnecting client starts at 0 again; a limit of 0 turns this off.
    if (dropAfter > 0 && connection_->calls >= dropAfter) {
      in->getTransport()->peek();  // the next call has arrived (or the peer left): drop it unread
      return false;
    }
    connection_->journalIndex = SIZE_MAX;  // set when the handler journals the call
    // The handler writes to memory, so nothing has reached the client when the reaction is
    // applied.
    auto capture = std::make_shared<TMemoryBuffer>();
    bool keepOpen = inner_->process(in, std::make_shared<TBinaryProtocol>(capture), context);
    ++connection_->calls;
    Reaction reaction = connection_->pending.value_or(Reaction{});
    // A call held back when its server goes away gets no answer: its connection ends with it.
    if (reaction.delayMs > 0 && !internals.Pause(*connection_, reaction.delayMs)) {
      internals.Finish(*connection_);
      return false;
    }
    if (reaction.hook) reaction.hook();
    std::string reply = capture->getBufferAsString();
    switch (reaction.kind) {
      case Reaction::Kind::Close:
        internals.Finish(*connection_);
        return false;
      case Reaction::Kind::AppException:
        // The sequence number is taken from the handler's own reply before that reply is
        // overwritten.
        reply = ExceptionReply(connection_->pendingMethod, ReplySeqid(reply), reaction.code, reaction.text);
        break;
      case Reaction::Kind::UnknownMethod:
        reply = ExceptionReply(connection_->pendingMethod, ReplySeqid(reply), TApplicationException::UNKNOWN_METHOD,
                               "Unknown function " + connection_->pendingMethod);
        break;
      // Sent byte for byte, without a Thrift header, so a test can produce malformed answers.
      case Reaction::Kind::Raw: reply = reaction.text; break;
      default: break;
    }
    // Stamped before the answer leaves, so a call the client sends after reading it arrives later.
    internals.Finish(*connection_);
    auto transport = out->getTransport();
    // Goes to the transport directly because the bytes are already encoded; the flush is what
    // pushes them out of the buffer.
    transport->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
    transport->writeEnd();
    transport->flush();
    return keepOpen;
  }

 private:
  ApplianceStandIn& appliance_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<apache::thrift::TProcessor> inner_;
};

class ScriptedProcessorFactory : public apache::thrift::TProcessorFactory {
 public:
  using Make = std::shared_ptr<apache::thrift::TProcessor> (*)(ApplianceStandIn&, std::shared_ptr<Connection>);
  ScriptedProcessorFactory(ApplianceStandIn& appliance, std::string service, Make make)
      : appliance_(appliance), service_(std::move(service)), make_(make) {}

  // Called by the server for each connection it accepts. The same Connection goes to the handler
  // and to the wrapper, which is how `pending` and `journalIndex` pass between them.
  std::shared_ptr<apache::thrift::TProcessor> getProcessor(const apache::thrift::TConnectionInfo&) override {
    {
      std::lock_guard<std::mutex> hold(appliance_.internals().acceptedMutex);
      ++appliance_.internals().accepted[service_];
    }
    auto connection = std::make_shared<Connection>();
    connection->id = appliance_.internals().nextConnection++;
    connection->service = service_;
    {
      std::lock_guard<std::mutex> hold(appliance_.internals().modeMutex);
      // Remembers the service's closing count at arrival; a higher count later tells the waits
      // that this connection's server is going away.
      connection->generation = appliance_.internals().closings[service_];
    }
    return std::make_shared<ScriptedProcessor>(appliance_, connection, make_(appliance_, connection));
  }

 private:
  ApplianceStandIn& appliance_;
  std::string service_;
  Make make_;
};

// A management result carries the whole result archive of a diagnostics run in one binary field:
// the management service's connections take values and messages up to this size.
constexpr int kEndpointMessageBytes = 1 << 30;

class BoundedProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  explicit BoundedProtocolFactory(uint32_t maxBinaryBytes = 0) : maxBinaryBytes_(maxBinaryBytes) {}
  std::shared_ptr<TProtocol> getProtocol(std::shared_ptr<apache::thrift::transport::TTransport> trans) override {
    return std::make_shared<rezeze::BoundedProtocol>(std::move(trans), rezeze::BoundedProtocol::kMaxContainerElements,
                                                     maxBinaryBytes_);
  }

 private:
  uint32_t maxBinaryBytes_;
};

// Buffered transports whose message budget is `maxMessageBytes` (the library's default otherwise).
class BufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
 public:
  explicit BufferedTransportFactory(int maxMessageBytes = apache::thrift::TConfiguration::DEFAULT_MAX_MESSAGE_SIZE)
      : maxMessageBytes_(maxMessageBytes) {}
  std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
      std::shared_ptr<apache::thrift::transport::TTransport> trans) override {
    return std::make_shared<apache::thrift::transport::TBufferedTransport>(
        std::move(trans), std::make_shared<apache::thrift::TConfiguration>(maxMessageBytes_));
  }

 private:
  int maxMessageBytes_;
};

std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> ServerTlsFactory(const std::filesystem::path& cert,
                                                                               const std::filesystem::path& key) {
  auto factory = std::make_shared<apache::thrift::transport::TSSLSocketFactory>();
  factory->server(true);
  // Clients are not asked for a certificate; the TLS check is left to the client's side.
  factory->authenticate(false);
  factory->loadCertificate(cert.c_str());
  factory->loadPrivateKey(key.c_str());
  return factory;
}

// Opens a listener on `address` at the first port of `ports` that binds, and runs it on its own
// thread. `messageBytes` bounds one message and each binary value in it (0: the usual bounds).
void OpenListener(Listener& listener, const std::string& address, const std::vector<int>& ports,
                  const std::shared_ptr<apache::thrift::transport::TSSLSocketFactory>& tls,
                  std::shared_ptr<apache::thrift::TProcessorFactory> processors, int messageBytes = 0) {
  std::shared_ptr<LoopbackTlsServerSocket> socket;
  std::string lastError = "no port to try";
  for (int port : ports) {
    auto candidate = std::make_shared<LoopbackTlsServerSocket>(address, port, tls);
    try {
      // Binding here, on the caller's thread, lets a busy port throw where the next one can be
      // tried. If all fail, the exception below carries the message of the last attempt.
      candidate->listen();
      socket = candidate;
      break;
    } catch (const std::exception& e) {
      lastError = e.what();
    }
  }
  if (!socket) throw std::runtime_error("appliance stand-in cannot listen: " + lastError);
  // CloseListener leaves this value in place, so a reopened service can come back on the same
  // port.
  listener.port = socket->getPort();
  auto transports = messageBytes > 0 ? std::make_shared<BufferedTransportFactory>(messageBytes)
                                     : std::make_shared<BufferedTransportFactory>();
  listener.server = std::make_shared<apache::thrift::server::TThreadedServer>(
      std::move(processors), socket, transports,
      std::make_shared<BoundedProtocolFactory>(static_cast<uint32_t>(std::max(messageBytes, 0))));
  auto server = listener.server;
  listener.thread = std::thread([server] {
    // An exception that leaves a thread function ends the whole process, so it is reported here
    // instead.
    try {
      server->serve();
    } catch (const std::exception& e) {
      std::cerr << "appliance stand-in: server ended: " << e.what() << "\n";
    }
  });
}

// The join returns after the server has let its clients go, so calls held in Pause or
// WaitWhileSilent must be woken before this. Closing a listener that is not open does nothing.
void CloseListener(Listener& listener) {
  if (!listener.server) return;
  listener.server->stop();
  if (listener.thread.joinable()) listener.thread.join();
  listener.server.reset();
}

// A configured port is the only candidate, then the one used before, so that clients find the
// service again after an outage. Otherwise the 911 ports from 9090 to 10000 are tried from a start
// that depends on the process id, which spreads out parallel test processes. Process id 1000 gives
// 37000 % 911 = 560: it starts at 9650, goes up to 10000 and continues at 9090.
std::vector<int> ManagerPorts(int configured, int previous) {
  if (configured) return {configured};
  if (previous) return {previous};
  std::vector<int> ports;
  int span = 10000 - 9090 + 1;
  int start = static_cast<int>((static_cast<unsigned>(getpid()) * 37u) % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) ports.push_back(9090 + (start + i) % span);
  return ports;
}

}  // namespace

// ---- the appliance

ApplianceStandIn::ApplianceStandIn(ApplianceOptions options) : options_(std::move(options)) {
  if (options_.stateDir.empty()) throw std::invalid_argument("appliance stand-in needs a state folder");
  std::filesystem::create_directories(options_.stateDir);
  internals_ = std::make_unique<Internals>(options_.stateDir / "volumes");
  // Features 0 to 8 start out switched on.
  for (int feature = 0; feature <= 8; ++feature) state_.features[feature] = 1;
  if (!options_.journalFile.empty()) internals_->journalFile.open(options_.journalFile, std::ios::app);
}

// The server threads hold references to this object, so they must be joined before its members go
// away.
ApplianceStandIn::~ApplianceStandIn() { Stop(); }

void ApplianceStandIn::Start() { Open(true, true, true); }

// Starts the requested services that are not already running, so it serves both the first start
// and the return from an outage.
void ApplianceStandIn::Open(bool manager, bool agent, bool endpoint) {
  // A peer that leaves while a reply is written must not end the whole process.
  ::signal(SIGPIPE, SIG_IGN);
  // Files given in the options win over the named choice. The chosen paths are stored in the
  // options, so a later reopening presents the same certificate.
  if (options_.certFile.empty()) {
    if (!pki_) pki_ = TestPki::Create(options_.stateDir / "pki");
    if (options_.certificate == "server") {
      options_.certFile = pki_->serverCert, options_.keyFile = pki_->serverKey;
    } else if (options_.certificate == "self-signed") {
      options_.certFile = pki_->selfSignedCert, options_.keyFile = pki_->selfSignedKey;
    } else if (options_.certificate == "wrong-host") {
      options_.certFile = pki_->wrongHostCert, options_.keyFile = pki_->wrongHostKey;
    } else {
      throw std::invalid_argument("unknown certificate choice: " + options_.certificate);
    }
  }
  {
    std::lock_guard<std::mutex> lock(internals_->modeMutex);
    // Stop leaves this set; without the reset, WaitWhileSilent would turn away every call after a
    // restart.
    internals_->stopping = false;
  }
  auto tls = ServerTlsFactory(options_.certFile, options_.keyFile);
  std::lock_guard<std::mutex> lock(internals_->listenerMutex);
  // The agent has one candidate, its previous or configured port, so a busy port is an error here
  // and not a reason to look further.
  if (agent && !internals_->agent.server)
    OpenListener(internals_->agent, options_.address,
                 {internals_->agent.port ? internals_->agent.port : options_.agentPort}, tls,
                 std::make_shared<ScriptedProcessorFactory>(*this, "BackupAgent", &MakeAgentProcessor));
  if (manager && !internals_->manager.server)
    OpenListener(internals_->manager, options_.address, ManagerPorts(options_.managerPort, internals_->manager.port),
                 tls, std::make_shared<ScriptedProcessorFactory>(*this, "BackupManager", &MakeManagerProcessor));
  // A port of 0 means that this service is not offered.
  if (endpoint && options_.endpointPort != 0 && !internals_->endpoint.server)
    OpenListener(internals_->endpoint, options_.address, {options_.endpointPort}, tls,
                 std::make_shared<ScriptedProcessorFactory>(*this, "EndpointManager", &MakeEndpointProcessor),
                 kEndpointMessageBytes);
}

// The order matters: the flag is set and the waiters woken before the listeners are closed, or the
// joins would have to wait for calls that are held back.
void ApplianceStandIn::Stop() {
  {
    std::lock_guard<std::mutex> lock(internals_->modeMutex);
    internals_->stopping = true;
  }
  internals_->modeChanged.notify_all();
  std::lock_guard<std::mutex> lock(internals_->listenerMutex);
  CloseListener(internals_->manager);
  CloseListener(internals_->agent);
  CloseListener(internals_->endpoint);
}

int ApplianceStandIn::ManagerPort() const { return internals_->manager.port; }
int ApplianceStandIn::AgentPort() const { return internals_->agent.port; }
int ApplianceStandIn::EndpointPort() const { return internals_->endpoint.port; }

// Reactions for a method are used in the order they were added, one per call.
void ApplianceStandIn::Script(const std::string& method, Reaction reaction) {
  std::lock_guard<std::mutex> lock(internals_->scriptMutex);
  internals_->script[method].push_back(std::move(reaction));
}

// Drops what was queued for this method and leaves the other methods alone. A call that has
// already taken its reaction keeps it.
void ApplianceStandIn::ReplaceScript(const std::string& method, Reaction reaction) {
  std::lock_guard<std::mutex> lock(internals_->scriptMutex);
  auto& queue = internals_->script[method];
  queue.clear();
  queue.push_back(std::move(reaction));
}

void ApplianceStandIn::ClearScript() {
  std::lock_guard<std::mutex> lock(internals_->scriptMutex);
  internals_->script.clear();
}

// Takes down the manager alone. Its held calls are released first so that the close can finish,
// and coming back up uses the same port as before.
void ApplianceStandIn::SetDown(bool down) {
  if (!down) {
    Open(true, false, false);
    return;
  }
  internals_->EndWaits("BackupManager");
  std::lock_guard<std::mutex> lock(internals_->listenerMutex);
  CloseListener(internals_->manager);
}

void ApplianceStandIn::SetAgentDown(bool down) {
  if (!down) {
    Open(false, true, false);
    return;
  }
  internals_->EndWaits("BackupAgent");
  std::lock_guard<std::mutex> lock(internals_->listenerMutex);
  CloseListener(internals_->agent);
}

// Counts connections from the moment they are accepted, including those that do not go on to make
// a call. A service without any gives 0.
uint64_t ApplianceStandIn::AcceptedConnections(const std::string& service) const {
  std::lock_guard<std::mutex> hold(internals_->acceptedMutex);
  auto it = internals_->accepted.find(service);
  return it == internals_->accepted.end() ? 0 : it->second;
}

// Applies to all services. A call that is already past the wait is still answered; ending the
// silence lets the held ones continue.
void ApplianceStandIn::SetSilent(bool silent) {
  {
    std::lock_guard<std::mutex> lock(internals_->modeMutex);
    internals_->silent = silent;
  }
  internals_->modeChanged.notify_all();
}

void ApplianceStandIn::SetDropAfter(int calls) { internals_->dropAfter = calls; }

// Returns a copy made under the lock, so the caller can walk it while calls keep arriving.
std::vector<JournalEntry> ApplianceStandIn::Journal() const {
  std::lock_guard<std::mutex> lock(internals_->journalMutex);
  return internals_->journal;
}

size_t ApplianceStandIn::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(internals_->journalMutex);
  size_t count = 0;
  for (const auto& entry : internals_->journal) count += entry.method == method;
  return count;
}

// Counts from the start of the journal, so waiting for one more call needs Calls(method) + 1.
// Calls already present satisfy it at once; false means the time ran out. Arrival counts, not the
// end of the call.
bool ApplianceStandIn::WaitForCalls(const std::string& method, size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(internals_->journalMutex);
  return internals_->journalChanged.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& entry : internals_->journal) seen += entry.method == method;
    return seen >= count;
  });
}

// This and the accessors below pass straight through to the volume store.
std::string ApplianceStandIn::VolumeBytes(const std::string& volumeId) const {
  return internals_->volumes.All(volumeId);
}
std::string ApplianceStandIn::DigestStream(const std::string& volumeId) const {
  std::string bytes;
  // Asks for the whole stream with a length beyond any real one; half of INT64_MAX leaves room to
  // add an offset without overflow.
  internals_->volumes.DigestStream(volumeId, 0, INT64_MAX / 2, &bytes);
  return bytes;
}
std::filesystem::path ApplianceStandIn::VolumeFile(const std::string& volumeId) const {
  return internals_->volumes.PathOf(volumeId);
}
std::filesystem::path ApplianceStandIn::BackupCopy(const std::string& volumeId, int backup) const {
  return internals_->volumes.CopyOf(volumeId, backup);
}
int ApplianceStandIn::PutCount(const std::string& volumeId, int64_t offset) const {
  return internals_->volumes.PutCount(volumeId, offset);
}
int ApplianceStandIn::FlushCount(const std::string& volumeId) const {
  return internals_->volumes.FlushCount(volumeId);
}

}  // namespace testbed
