// Wexmoor's program entry: the command line (-install, -remove, -interactive, else the service),
// AGENT_PATH as the working folder, and the service object under the service control dispatcher or
// on the console. Runs on the program's main thread.
#pragma once

#include "management/dispatcher/dispatcher.h"

// The wide-character program entry with the dispatch table it runs; 0, or 1 after a failed -install
// or -remove.
int ManagementProgramMain(int argc, wchar_t** argv, const WorkItemHandlers& handlers);
