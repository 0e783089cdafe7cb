// Download of a byte range of a volume's copy on the appliance into a local file, chunk by chunk
// through one transfer buffer of the data channel.
#pragma once

#include <cstdint>
#include <string>

#include "BackupAgent.h"
#include "protocol/buffers/buffer_manager.h"

struct DownloadResult {
  // 1 before the first request and when the file cannot be opened; then the status of the last
  // request (0 ok, 1 refused/unavailable/unexpected or a refused answer, 2 connection lost).
  std::int32_t statusCode = 1;
  std::uint64_t bytesDownloaded = 0;
  bool dirtyRead = false;
};

// GET_CHUNK_SIZE of the "default" settings, read afresh; 65,536 when absent, empty or invalid.
std::uint32_t GetDownloadChunkSize();

namespace BackupAgentDl {

// Writes the answer's dataLen bytes at its dataOffset; never more bytes than the answer holds.
bool WriteContents(const rezeze::Data& answer, int fd);

DownloadResult Download(const std::string& volumeId, BufferManager& buffers, int fd, std::uint64_t startOffset,
                        std::uint64_t maximumSize, bool allowDirty);

// Opens (creating, never truncating) the target and downloads into it.
DownloadResult DownloadToFile(const std::string& volumeId, BufferManager& buffers, const std::wstring& target,
                              std::uint64_t startOffset, std::uint64_t maximumSize, bool allowDirty);

}  // namespace BackupAgentDl
