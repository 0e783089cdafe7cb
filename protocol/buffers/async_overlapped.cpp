// One transfer buffer: its data area, its data connection with the reconnection rule, and the
// BackupAgent operations it carries out with their shared failure scheme.
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include <cstring>
#include <exception>

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/service/agent_exception.h"
#include "protocol/buffers/buffer_manager.h"
#include "winsim/memory/virtual_memory.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::transport::TTransportException;

CLogManager& Log() { return CLogManager::GetInstance(); }

// Text from the appliance or from an exception is escaped here before it goes into the log or a
// transmitter's error text.
std::string Outside(const std::string& text) { return voduzo::EscapeOutsideText(text); }

// A missing client is reported as a transport error so that it takes the same path as a lost
// connection: reconnect, then try again.
[[noreturn]] void ThrowNoTransport() { throw TTransportException(TTransportException::NOT_OPEN, "m_transport is null"); }

// A buffer made with its own connector keeps the range download's rule: one try per (re)connect.
constexpr std::int32_t kConnectorAttempts = 1;

}  // namespace

// The attempt count is stored twice: attemptsLeft is used up by ReconnectTransport, and
// attemptsAllowed is the value it is restored to. The owner is kept as a plain pointer and must
// stay alive while the buffer works.
AsyncOverLapped::AsyncOverLapped(BufferManager* owner, std::uint32_t capacity, std::int32_t attempts)
    : attemptsLeft(attempts), attemptsAllowed(static_cast<std::uint32_t>(attempts)), owner_(owner), capacity_(capacity) {
  winsim::WinError error = winsim::kErrorSuccess;
  area_ = static_cast<unsigned char*>(winsim::VirtualAlloc(capacity_, &error));
  if (!area_) {
    Log().LogError(kLogToFile, L"BufferManager buffer allocation error: (0x%08lx)", error);
    // This throws a character pointer, not a std::exception, so a handler for std::exception does
    // not catch it.
    throw "Unable to allocate buffers";
  }
}

// Makes a buffer without an owner or a data area. Its connections come from `connect`, and getData
// leaves its answers in dataRequest.
AsyncOverLapped::AsyncOverLapped(Connector connect, std::shared_ptr<const Compressor::ICompressor> compressor)
    : compressor(std::move(compressor)),
      attemptsLeft(kConnectorAttempts),
      attemptsAllowed(kConnectorAttempts),
      connect_(std::move(connect)) {}

AsyncOverLapped::~AsyncOverLapped() { winsim::VirtualFree(area_, capacity_); }

// Clears what belongs to one use of the buffer. The connection, the compressor and permId are not
// touched, so the next use can go on with an open, authorized connection.
void AsyncOverLapped::ResetForReuse() {
  // The cast limits the assignment to the Overlapped base; the buffer's own members are reset one
  // by one below.
  static_cast<winsim::Overlapped&>(*this) = winsim::Overlapped();
  if (area_) std::memset(area_, 0, capacity_);
  m_length = 0;
  m_offset = 0;
  m_startOffset = 0;
  ownHandler = nullptr;
  transmitter = nullptr;
  readCounted = false;
  // A negative number means no block: sendData then sends without comparing or hashing.
  m_blockNumber = -1;
  // For a buffer with an owner this is the only place here that restores the attempts; a
  // successful reconnect does not.
  attemptsLeft = static_cast<std::int32_t>(attemptsAllowed);
}

std::string AsyncOverLapped::ServerAddress() const {
  if (owner_) {
    std::optional<ConnectionSettings> settings = owner_->settings();
    return settings ? settings->GetHost() : "empty_server_address";
  }
  return "data server";
}

// Without a transmitter, as in a plain download, the volume id of the request has to name the
// volume.
std::string AsyncOverLapped::VolumeNameForMessages() const {
  return transmitter ? transmitter->VolumeName() : dataRequest.volumeId;
}

// Bytes are counted only for a buffer with an owner; otherwise the result is 0.
std::int32_t AsyncOverLapped::Account(std::int64_t bytes) {
  if (!owner_) return 0;
  return owner_->CountNetworkBytes(bytes);
}

// Returns true once a new client is in m_transport and, if permId is set, authorized. It gives up
// when the attempts run out, a stop event is set, authorization is refused, or the data server
// alone stays down. With an owner the attempts are shared by successive calls: of 5 attempts, a
// call that needs 2 leaves 3 for the next.
bool AsyncOverLapped::ReconnectTransport(const std::string& reason) {
  if (!reason.empty()) Log().LogRaw(kLogToFile, L"ReconnectTransport() %S\r\n", Outside(reason));
  const std::string server = ServerAddress();
  // A buffer with its own connector has no pool to restore its attempts: each call has its own.
  if (!owner_) attemptsLeft = static_cast<std::int32_t>(attemptsAllowed);
  int unreachable = 0;
  while ((owner_ || connect_) && attemptsLeft > 0) {
    std::vector<winsim::Event> stops;
    if (owner_) {
      stops.push_back(owner_->stopEvent());
      if (std::optional<winsim::Event> service = owner_->serviceStopEvent()) stops.push_back(*service);
    }
    // A wait of 0 only looks at the events, and any result but a timeout ends the loop. A buffer
    // without an owner has no events to look at.
    if (!stops.empty() && winsim::WaitAny(stops, 0) != winsim::kWaitTimeout) break;
    // Counted before the try, so that the `continue` for a null client below also uses up an
    // attempt and the loop must end.
    --attemptsLeft;
    try {
      // The old client goes first, so a failed try leaves m_transport null and not pointing to a
      // dead connection.
      m_transport.reset();
      if (owner_) {
        // The settings are fetched again for each try. If there are none, m_transport stays null
        // and the attempt is spent without a wait.
        std::optional<ConnectionSettings> settings = owner_->settings();
        if (settings) {
          m_transport = owner_->dataConnector() ? owner_->dataConnector()(*settings) : settings->CreateBackupAgentClient();
        }
      } else {
        m_transport = connect_();
      }
      if (!m_transport) continue;
      if (permId.empty() || m_transport->authorize(permId)) {
        Log().LogInfo(kLogToFile, L"ReconnectTransport(): successfully connected to cloudserver (%S)\r\n", server);
        return true;
      }
      Log().LogError(kLogToFile, L"Authorization to server (%S) failed.\r\n", server);
      m_transport.reset();
      // A refusal is an answer from a server that was reached, so the remaining attempts are not
      // spent on it.
      return false;
    } catch (const rezeze::InvalidOperation& e) {
      Log().LogError(kLogToFile, L"Authorization failed, server (%S) says: %S.\r\n", server, Outside(e.Why));
      m_transport.reset();
      return false;
    } catch (const std::exception& e) {
      m_transport.reset();
      if (owner_ && owner_->IsBackupManagerReachable()) {
        // Three failures in a row with the backup manager reachable end the loop early. A failure
        // with the manager unreachable sets the count back: after two and then one of those, three
        // more are needed.
        if (++unreachable >= 3) {
          Log().LogWarning(kLogToFile, L"Appliance is available, but data server is down - need restart\r\n");
          break;
        }
      } else {
        unreachable = 0;
      }
      Log().LogRaw(kLogToFile,
                   L"Cannot reach the data server (%S). Check the firewall settings. Will retry in 10s: %S \r\n",
                   server, Outside(e.what()));
      // A stop event cuts this wait short. A buffer with its own connector has no events and does
      // not wait at all.
      if (!stops.empty()) winsim::WaitAny(stops, BufferManager::kReconnectWaitMs);
    }
  }
  Log().LogWarning(kLogToFile, L"ReconnectTransport(): failed to connect cloudserver (%S)\r\n", server);
  return false;
}

// Ends the transmitter's work as interrupted, not failed, and keeps an error text that is already
// there. Without a transmitter the loss is only logged.
void AsyncOverLapped::OnConnectionLost(const std::string& exceptionText) {
  const std::string text = Outside(exceptionText);
  Log().LogError(kLogToFile, L"Data transmission lost server connection. TException: %S\r\n", text);
  if (!transmitter) return;
  transmitter->SetState(IBufferOwner::kStateInterrupted);
  transmitter->AppendErrorIfEmpty("Data transmission lost server connection. " + text + " \r\n");
  transmitter->RequestStop();
}

// For errors that a new connection would not cure, such as a refusal by the appliance or a failed
// local cache.
void AsyncOverLapped::FailTransmitter(const std::string& text) {
  if (!transmitter) return;
  transmitter->SetState(IBufferOwner::kStateFailed);
  transmitter->AppendError(text);
  transmitter->RequestStop();
}

// Sends the data area, compressed if possible, and reports failure by throwing. A true result from
// put or putCompressed means failure, the opposite of truncate, flush and punchMany below. The
// caller must have checked m_transport and set the hash and offset.
void AsyncOverLapped::SendBlock() {
  // The estimate for all but the data itself: a 20-byte hash and a 10-byte volume id give 20 + 10
  // + 16 = 46 bytes.
  const std::int64_t overhead =
      static_cast<std::int64_t>(dataRequest.dataHash.size() + dataRequest.volumeId.size()) + 16;
  // The request's data string is kept from block to block, so a block costs one copy and no
  // allocation once the buffer has sent its first.
  std::string& body = dataRequest.data;
  dataRequest.__isset.data = true;
  // If compress returns false, the block is sent plain below, where assign replaces whatever it
  // left in the string.
  if (compressor && compressor->compress(body, area_, m_length)) {
    // In this branch dataLen is the compressed size, not the length of the block.
    dataRequest.__set_dataLen(static_cast<std::int64_t>(body.size()));
    Account(dataRequest.dataLen + overhead);
    if (m_transport->putCompressed(dataRequest, compressor->name(), compressor->level()))
      RaiseAgentException("%s: send data failed. (block: %lld)", VolumeNameForMessages(), m_blockNumber);
    return;
  }
  dataRequest.__set_dataLen(m_length);
  body.assign(reinterpret_cast<const char*>(area_), m_length);
  Account(dataRequest.dataLen + overhead);
  if (m_transport->put(dataRequest))
    RaiseAgentException("%s: send data failed. (block: %lld)", VolumeNameForMessages(), m_blockNumber);
}

// Returns 0 when the block was sent or had not changed, 1 on failure and 2 when the connection is
// lost for good. For a changed block the result is the one QueueHash gave.
std::int32_t AsyncOverLapped::sendData() {
  std::int32_t result = 1;
  for (;;) {
    bool hashQueued = false;
    try {
      dataRequest.__set_dataLen(m_length);
      // The position on the volume is the sum of both: offset 4096 with start offset 1048576 gives
      // 1052672.
      dataRequest.__set_dataOffset(m_offset + m_startOffset);
      result = 1;
      if (transmitter && m_blockNumber >= 0) {
        BlockDigest digest{};
        // After a reconnect the loop comes through here again, so one block may be compared and
        // written to the local cache more than once.
        const bool changed = transmitter->IsBlockChanged(m_blockNumber, area_, m_length, digest);
        // Every block read goes to the local cache, changed or not, before it is sent.
        if (transmitter->HasLocalCache() && !transmitter->WriteLocalCache(digest, area_, m_length))
          RaiseAgentException("Local cache \"putBlock\" failed");
        // An unchanged block needs no connection, so it succeeds even while m_transport is null.
        if (!changed) {
          transmitter->MarkBlockSent(m_blockNumber);
          return 0;
        }
        if (!m_transport) ThrowNoTransport();
        dataRequest.dataHash.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
        dataRequest.__isset.dataHash = true;
        SendBlock();
        // The hash is queued only after the appliance has taken the block, so no hash is queued
        // for a block whose sending failed.
        result = transmitter->QueueHash(this, m_blockNumber, digest);
        hashQueued = true;
        // A result of 1 is an error unless the transmitter has been interrupted; then it is passed
        // on without another error text.
        if (result == 1 && transmitter->GetState() != IBufferOwner::kStateInterrupted)
          RaiseAgentException("%s: queue hash failed. (block: %lld)", transmitter->VolumeName(), m_blockNumber);
        transmitter->MarkBlockSent(m_blockNumber);
        return result;
      }
      if (!m_transport) ThrowNoTransport();
      dataRequest.dataHash.clear();
      dataRequest.__isset.dataHash = true;
      SendBlock();
      return 0;
    } catch (const rezeze::InvalidOperation& e) {
      // InvalidOperation has to be caught before TException, its base class, or a refusal would
      // lead to a reconnect and the same request again.
      Log().LogError(kLogToFile, L"Appliance Error: %S len: %ld offset: %lld startOffset: %lld file: %S \r\n",
                     Outside(e.Why), m_length, m_offset, m_startOffset, Outside(dataRequest.volumeId));
      FailTransmitter(Outside(e.Why));
      return 1;
    } catch (const TException& e) {
      // Transport failures, and a put the appliance does not know, reconnect and send again.
      if (ReconnectTransport(std::string("sendData error: ") + e.what())) continue;
      OnConnectionLost(e.what());
      return 2;
    } catch (const std::exception& e) {
      FailTransmitter(e.what());
      // Once QueueHash has returned, its result stands even if a later step fails; before that the
      // result is 1.
      return hashQueued ? result : 1;
    } catch (const char* text) {
      FailTransmitter(text ? text : "unknown error");
      return hashQueued ? result : 1;
    } catch (...) {
      FailTransmitter("unknown error while sending data");
      return hashQueued ? result : 1;
    }
  }
}

namespace {

// The shared failure scheme of the operations other than sendData. `call` makes the appliance call
// and gives the result; the handlers give the result of an InvalidOperation and an unknown call.
template <class Call, class OnInvalid, class OnUnknown>
std::int32_t RunOperation(AsyncOverLapped& buffer, const char* prefix, Call call, OnInvalid onInvalid,
                          OnUnknown onUnknown, int reconnectBudget = -1) {
  // Each pass makes the whole call again. A budget of -1 leaves the limit to the buffer's
  // attempts. With a budget of 1 the first loss reconnects and leaves 0, and the second gives 2.
  for (;;) {
    try {
      return call();
    } catch (const rezeze::InvalidOperation& e) {
      return onInvalid(e);
    } catch (const TApplicationException& e) {
      // Also derived from TException, so it is caught first: a reply that the call is unknown does
      // not lead to a reconnect, as it does in sendData.
      return onUnknown(e);
    } catch (const TException& e) {
      // Protocol errors arrive here as well. BoundedProtocol closes the transport before it throws
      // one, so another try needs a new connection.
      const std::string text = e.what();
      if (reconnectBudget != 0 && buffer.ReconnectTransport(prefix + text)) {
        if (reconnectBudget > 0) --reconnectBudget;
        continue;
      }
      buffer.OnConnectionLost(text);
      return 2;
    } catch (const std::exception& e) {
      Log().LogError(kLogToFile, L"%S unexpected error: %S\r\n", prefix, Outside(e.what()));
      // Unlike in sendData, the transmitter is not told; the caller learns of it only from the
      // result.
      return 1;
    } catch (...) {
      Log().LogError(kLogToFile, L"%S unexpected error\r\n", prefix);
      return 1;
    }
  }
}

}  // namespace

std::int32_t AsyncOverLapped::sendTruncate() {
  return RunOperation(
      *this, "sendTruncate error: ",
      [&] {
        // Checked inside the call, so that RunOperation catches the error and opens the missing
        // connection.
        if (!m_transport) ThrowNoTransport();
        truncateRequest.__set_length(m_offset);
        return m_transport->truncate(truncateRequest) ? 0 : 1;
      },
      [&](const rezeze::InvalidOperation& e) {
        Log().LogError(kLogToFile, L"Truncate appliance error: %ld. (%S) \r\n", e.What, Outside(e.Why));
        return 1;
      },
      [](const TApplicationException&) { return 1; });
}

std::int32_t AsyncOverLapped::sendFlush() {
  // A server without flush counts as success and nothing is sent.
  if (!flushSupported) return 0;
  return RunOperation(
      *this, "sendFlush error: ",
      [&] {
        if (!m_transport) ThrowNoTransport();
        return m_transport->flush(flushVolumeId) ? 0 : 1;
      },
      [&](const rezeze::InvalidOperation& e) {
        const std::string text = voduzo::WinFormat("Flush appliance error: %ld. (%s) \r\n", e.What, Outside(e.Why));
        Log().LogError(kLogToFile, L"%S", text);
        // A refused flush fails the whole transmission, whereas a refused truncate only gives 1.
        if (transmitter) {
          transmitter->SetState(IBufferOwner::kStateFailed);
          transmitter->AppendErrorIfEmpty(text);
          transmitter->RequestStop();
        }
        return 1;
      },
      [&](const TApplicationException& e) {
        // Only an unknown method is a plain failure. Other application errors are treated as a
        // lost connection, without a try to reconnect.
        if (e.getType() == TApplicationException::UNKNOWN_METHOD) {
          Log().LogError(kLogToFile, L"Remote flush was attempted and failed. (message=%S) \r\n", Outside(e.what()));
          return 1;
        }
        OnConnectionLost(e.what());
        return 2;
      });
}

// The result is 1 both when the appliance refuses and when it does not know the call; only the log
// tells them apart.
std::int32_t AsyncOverLapped::sendPunchMany(const rezeze::PunchMany& request) {
  return RunOperation(
      *this, "sendPunchMany error: ",
      [&] {
        if (!m_transport) ThrowNoTransport();
        return m_transport->punchMany(request) ? 0 : 1;
      },
      [&](const rezeze::InvalidOperation& e) {
        Log().LogError(kLogToFile, L"punchMany() appliance error: %ld. (%S) \r\n", e.What, Outside(e.Why));
        return 1;
      },
      [&](const TApplicationException& e) {
        Log().LogRaw(kLogToFile, L"punchMany() command is not available. (message=%S) \r\n", Outside(e.what()));
        return 1;
      });
}

std::int32_t AsyncOverLapped::getCompressionMethods(std::vector<std::string>& methods) {
  return RunOperation(
      *this, "GetCompressionMethods error: ",
      [&] {
        if (!m_transport) ThrowNoTransport();
        // Cleared on each try, so names from a reply that broke off are not mixed with the next
        // one. The list counts only if the result is 0.
        methods.clear();
        m_transport->getCompressionMethods(methods);
        return 0;
      },
      [&](const rezeze::InvalidOperation& e) {
        Log().LogError(kLogToFile, L"getCompressionMethods() appliance error: %S. (%lu) \r\n", Outside(e.Why),
                       static_cast<std::uint32_t>(e.What));
        return 1;
      },
      [&](const TApplicationException& e) {
        Log().LogRaw(kLogToFile, L"getCompressionMethods() command is not available. (message=%S) \r\n",
                     Outside(e.what()));
        return 1;
      });
}

void AsyncOverLapped::Ask(const rezeze::Get& request, bool allowDirty) {
  if (!m_transport) ThrowNoTransport();
  // Counted from the length asked for, before the answer is known: 65536 bytes with a 10-character
  // volume id count as 65536 + 20 + 64 = 65620. A repeated call is counted again.
  const std::int64_t counted = request.dataLen + 2 * static_cast<std::int64_t>(request.volumeId.size()) + 64;
  Account(counted);
  if (!compressor) {
    m_transport->get(dataRequest, request, allowDirty);
    return;
  }
  m_transport->getCompressed(dataRequest, request, compressor->name(), compressor->level(), allowDirty);
  // An empty answer is left as it is, since there is nothing to decompress.
  if (dataRequest.data.empty() || dataRequest.dataLen == 0) return;
  // Never more than was asked for: the requested length bounds the decompression.
  std::string plain(request.dataLen > 0 ? static_cast<std::size_t>(request.dataLen) : 0, '\0');
  if (!compressor->decompress(plain, dataRequest.data))
    RaiseAgentException("%s: uncompress failed.", VolumeNameForMessages());
  dataRequest.data = std::move(plain);
  // The length now matches the plain data, so the caller reads the same fields whether or not a
  // compressor was used.
  dataRequest.dataLen = static_cast<std::int64_t>(dataRequest.data.size());
}

std::int32_t AsyncOverLapped::getData(const rezeze::Get& request, bool allowDirty) {
  // Opening a missing connection is not counted: a lost one is restored once per request, so a peer
  // that drops every call cannot hold the caller for ever.
  if (!m_transport && !ReconnectTransport("")) {
    Reset();
    OnConnectionLost("m_transport is null");
    return 2;
  }
  // The last argument allows one reconnect: a second loss during the same request ends it with 2.
  const std::int32_t result = RunOperation(
      *this, "getData error: ",
      [&] {
        // Done before every try, not just the first, because a broken call may have left part of
        // an answer behind.
        Reset();
        try {
          Ask(request, allowDirty);
        } catch (const TTransportException& e) {
          // This only adds a log entry; the exception goes on to RunOperation, which decides about
          // the reconnect.
          if (std::strstr(e.what(), "unexpected eof"))
            Log().LogError(kLogToFile,
                           L"Volume Shadow Copy was deleted prior to completion of backup.Review Shadow Storage "
                           L"settingsand available shadow storage space.");
          throw;
        }
        return 0;
      },
      [&](const rezeze::InvalidOperation& e) {
        Log().LogError(kLogToFile, L"get() appliance error: %ld. (%S) \r\n", e.What, Outside(e.Why));
        return 1;
      },
      [&](const TApplicationException& e) {
        Log().LogRaw(kLogToFile, L"get() command is not available. (message=%S) \r\n", Outside(e.what()));
        return 1;
      },
      1);
  if (result != 0) {
    // Dropping the client makes the next getData open a new connection first. After a result of 1
    // the connection is kept.
    if (result == 2) m_transport.reset();
    Reset();
  }
  return result;
}
