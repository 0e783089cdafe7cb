// The control channel between the manager stand-in and a service's dispatcher (internal to
// winsim/scm): a Unix stream socket in the abstract namespace, one connection per control carrying
// the 32-bit control code and, back, the 32-bit result once the handler has returned.
#pragma once

#include <cstdint>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim::scm {

// Delivers one control; 1062 when nothing listens, 1053 when no answer comes within `timeoutMs`.
WinError SendControl(const std::string& endpoint, std::uint32_t control, std::uint32_t timeoutMs);

// The dispatcher's listening socket; -1 on failure.
int ListenOn(const std::string& endpoint);
// Reads one control from an accepted connection (false when the peer sent none).
bool ReadControl(int fd, std::uint32_t* control);
void AnswerControl(int fd, WinError result);

}  // namespace winsim::scm
