// The version code other parts compare the running Windows against (0 Windows 2000 and older ...
// 6 Windows 7 / Server 2008 R2 without a service pack, 7 with one ... 12 recent Windows 10 and 11,
// 13 unknown), from the version query of the platform. Functions only; thread-safe.
#pragma once

#include "winsim/machine/os_version.h"

int ComputeOsVersionCode(const winsim::OsVersionInfoEx& version, bool serverR2);
// The code of this machine, asked now; 13 when the version query fails.
int CurrentOsVersionCode();
