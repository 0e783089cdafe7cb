/*
 * Gives the pool a chooser that passes the algorithm, level and appliance list unchanged to
 * MakeCompressor.
 */
#include "agent/transfer/transfer_setup.h"

#include "agent/transfer/compression_choice.h"

void UseAgentCompressorChoice(BufferManager& pool) {
  pool.SetCompressorChooser([](const std::string& algorithm, std::uint32_t level,
                               const std::vector<std::string>& applianceList) {
    return MakeCompressor(algorithm, level, applianceList);
  });
}
