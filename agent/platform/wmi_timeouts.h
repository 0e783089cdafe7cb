// The waits of the WMI queries: 20 seconds for each object unless a test shortens them. Thread-safe.
#pragma once

#include <chrono>

std::chrono::milliseconds WmiNextTimeout();
void SetWmiNextTimeoutForTesting(std::chrono::milliseconds timeout);
