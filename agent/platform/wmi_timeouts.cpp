/*
 * Holds the WMI wait as one process-wide atomic count of milliseconds, which the getter wraps in a
 * duration and the setter replaces.
 */
#include "agent/platform/wmi_timeouts.h"

#include <atomic>

namespace {
std::atomic<long long> g_nextTimeoutMs{20000};
}

std::chrono::milliseconds WmiNextTimeout() { return std::chrono::milliseconds(g_nextTimeoutMs.load()); }
void SetWmiNextTimeoutForTesting(std::chrono::milliseconds timeout) { g_nextTimeoutMs = timeout.count(); }
