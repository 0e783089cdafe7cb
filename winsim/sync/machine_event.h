// Named manual-reset events that every process of one machine root can create, open and set (the
// "Global\" events of the system). Each is the process-local named event of sync.h plus a FIFO in
// the machine's events folder (owner-only, as the default security of a service's object): the
// process that created or opened it reads the FIFO on a listener thread of its own and sets the
// event for each byte another process writes. One listening process per name is what the system
// uses (the service waits, tools set). The listener and the event live as long as the process.
// Safe from any thread.
#pragma once

#include <string>

#include "winsim/errors/win_error.h"
#include "winsim/sync/sync.h"

namespace winsim {

// Creates (manual reset, initially clear) or opens the machine event `name`, and makes this process
// listen for sets from other processes. Throws std::system_error when its FIFO cannot be made.
Event OpenOrCreateMachineEvent(const std::wstring& name);

// Sets the machine event `name` from any process: kErrorFileNotFound when no process holds it.
WinError SetMachineEvent(const std::wstring& name);

}  // namespace winsim
