// The agent's notification events as the ETW stand-in records them for a test: a trace session that
// takes every event of the agent's provider, and the events recorded so far with their title and
// text (log-line events, ids below 100, are left out). Functions only; the recording is a file under
// the machine root, so read it from one thread at a time.
#pragma once

#include <string>
#include <vector>

namespace testbed {

struct AgentEvent {
  unsigned id = 0;
  std::string title;
  std::string text;
};

// Starts a session on the agent's provider (idempotent).
void EnableAgentEvents();
std::vector<AgentEvent> RecordedAgentEvents();
std::vector<unsigned> RecordedAgentEventIds();
void ClearRecordedAgentEvents();

}  // namespace testbed
