// The system facts Dezudov needs: the folder of its executable, the user's log folder and whether the
// agent service runs. Functions only, without state; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/service/service_names.h"

// The running executable's path cut after its last separator, so it ends with one; empty when the
// path holds none.
std::filesystem::path GetExeDir();

// The host folder of the user's roaming application-data folder followed by "razira-dezudov" and a
// separator; empty when the machine does not give the roaming folder.
std::filesystem::path GetLogFolder();

// True only when the service's current state is running; every other state and every failure of the
// service manager counts as not running.
bool IsServiceRunning(std::wstring_view serviceName);
