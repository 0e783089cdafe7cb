// The appliance's replies as the agent (BackupManager, BackupAgent) and the management service
// (EndpointManager) read them: the generated client of the method the first byte picks writes its
// call and reads the rest of the input as the reply, through the bounded binary protocol over the
// buffered transport every connection uses. Checked: a refused reply ends the call with one of the
// protocol's own exceptions (nothing else escapes); a value read writes back through the binary
// protocol to bytes that read back to the same bytes.
#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bounded_protocol.h"
#include "fuzz/appliance_replies/reply_methods.h"
#include "fuzz/support/fuzz_support.h"
#include "protocol/connection/connection_settings.h"

namespace {

using apache::thrift::transport::TTransportException;

// The far end of a connection: reads give the reply's bytes, then end of file; writes vanish.
class ReplyTransport : public apache::thrift::transport::TVirtualTransport<ReplyTransport> {
 public:
  ReplyTransport(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool isOpen() const override { return open_; }
  void close() override { open_ = false; }
  std::uint32_t read(std::uint8_t* buffer, std::uint32_t length) {
    if (!open_) throw TTransportException(TTransportException::NOT_OPEN, "closed");
    const std::size_t n = std::min<std::size_t>(length, size_ - at_);
    if (n > 0) std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return static_cast<std::uint32_t>(n);
  }
  void write(const std::uint8_t*, std::uint32_t) {
    if (!open_) throw TTransportException(TTransportException::NOT_OPEN, "closed");
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool open_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& methods = fuzz::ReplyMethods();
  const fuzz::ReplyMethod& method = methods[data[0] % methods.size()];
  auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(
      std::make_shared<ReplyTransport>(data + 1, size - 1), ConnectionSettings::kTransportBufferBytes,
      ConnectionSettings::kTransportBufferBytes);
  try {
    method.call(rezeze::MakeBoundedBinaryProtocol(transport));
  } catch (const apache::thrift::TException&) {
    // Refused: the protocol's, the transport's or the application's exception, or the method's
    // declared InvalidOperation, all of which the callers catch.
  }
  return 0;
}
