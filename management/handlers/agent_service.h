// Stopping and starting the agent service through the service control manager, for the work item
// handlers that rewrite its configuration. Nothing here is locked: two handlers may stop or start
// the service at the same time. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "winsim/scm/scm.h"

struct AgentServiceHandles {
  winsim::scm::Manager manager;
  winsim::scm::Service service;
};

// How StopVuvovoService waits for the stopped state: a status query every poll, on the process
// clock, for at most the limit (longer than the agent's own 600 s wait for its transmitters).
struct AgentStopWait {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds limit{std::chrono::minutes(15)};
};

// The manager and the agent service, opened with all access; none (with its ERROR line) on failure.
std::optional<AgentServiceHandles> OpenVuvovoService();
// Sends stop (a refusal, as for a stopped service, is logged and not fatal) and waits until the
// service reports STOPPED: true then. False when it cannot be opened, when a status query fails, or
// when the wait's limit passes first.
bool StopVuvovoService(const AgentStopWait& wait = {});
// Sends start and does not wait for the service to run; false (with its line) when it is refused.
bool StartVuvovoService();
