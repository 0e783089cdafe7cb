// The agent's part of the buffer pool's set-up: the pool chooses the backup's compressor the agent's
// way (the configured algorithm and level, the appliance's list, the running Windows). Call on the
// backup cycle's thread before BufferManager::Connect.
#pragma once

#include "protocol/buffers/buffer_manager.h"

void UseAgentCompressorChoice(BufferManager& pool);
