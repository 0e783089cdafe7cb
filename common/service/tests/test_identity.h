// The identity most of the service shell's tests run under: the agent's names and texts on the
// agent's channel, so the expected lines read as the agent's.
#pragma once

#include "common/logging/new_logger.h"
#include "common/service/service_base.h"

inline const ServiceIdentity kTestIdentity{L"VoduzoVuvovo", L"Voduzo Agent Service", L"Performs Voduzo disk backups",
                                           kChannelAgent};
