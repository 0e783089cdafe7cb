// Seeds of the appliance reply target: for every method a reply carrying a sample value, written as
// the appliance's side writes it (the generated result record under a reply header); an
// InvalidOperation answer and an application exception answer besides.
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "BackupManager.h"
#include "fuzz/appliance_replies/reply_methods.h"
#include "fuzz/support/fuzz_support.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// The input that feeds `reply` to the BackupManager method `name`.
std::string Seed(const std::string& name, const std::string& reply) {
  const auto& methods = fuzz::ReplyMethods();
  for (std::size_t i = 0; i < methods.size(); ++i)
    if (std::string(methods[i].service) == "BackupManager" && methods[i].name == name)
      return std::string(1, static_cast<char>(i)) + reply;
  throw std::logic_error("no method " + name);
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  const auto& methods = ReplyMethods();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol protocol(buffer);
    methods[i].reply(protocol);
    sink.Add(std::string(methods[i].service) + "-" + methods[i].name,
             std::string(1, static_cast<char>(i)) + buffer->getBufferAsString());
  }

  auto refused = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol refusal(refused);
  rezeze::BackupManager_checkin_result result;
  result.ouch.What = 7;
  result.ouch.Why = "not registered";
  result.__isset.ouch = true;
  refusal.writeMessageBegin("checkin", apache::thrift::protocol::T_REPLY, 0);
  result.write(&refusal);
  refusal.writeMessageEnd();
  sink.Add("checkin-refused", Seed("checkin", refused->getBufferAsString()));

  auto failed = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol failure(failed);
  failure.writeMessageBegin("getPendingJob", apache::thrift::protocol::T_EXCEPTION, 0);
  apache::thrift::TApplicationException(apache::thrift::TApplicationException::UNKNOWN_METHOD,
                                        "Unknown function getPendingJob")
      .write(&failure);
  failure.writeMessageEnd();
  sink.Add("unknown-function", Seed("getPendingJob", failed->getBufferAsString()));
}
