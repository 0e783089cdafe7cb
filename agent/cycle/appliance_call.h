// One BackupManager call of the backup cycle, made with the process-wide client lock held for
// exactly that call: CallAppliance for the callers that handle the Thrift errors themselves, and
// ApplianceStep for the steps whose failure ends the cycle, with their two log texts. Functions
// only; for the cycle's thread (any thread may call them, the lock serialises the calls).
#pragma once

#include <thrift/transport/TTransportException.h>

#include <functional>

#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"

// `call` with the client while the lock is held; its result or exception reaches the caller after
// the lock is released. An empty handle raises TTransportException (NOT_OPEN), as a lost connection.
template <class F>
auto CallAppliance(const CSafeClient<BackupManagerClientEx>& client, F&& call) {
  ClientLock<BackupManagerClientEx> appliance(client);
  if (appliance.get() == nullptr) {
    throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                         "no appliance connection");
  }
  return call(*appliance.get());
}

// The call as CallAppliance makes it; false after the raw line "InvalidOperation: %S.\r\n" with
// the Why text of an InvalidOperation, or "TException: %S \r\n" with the text of any other Thrift
// exception. Other exceptions pass through.
bool ApplianceStep(const CSafeClient<BackupManagerClientEx>& client,
                   const std::function<void(BackupManagerClientEx&)>& call);
