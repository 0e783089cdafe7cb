/*
 * Copies a byte range of a volume into a local file by asking for one chunk after another.
 * DownloadToFile opens the target and passes its descriptor to Download, which borrows one pool
 * buffer for the whole run and loops: request, check the answer, shift its offset, write it, move
 * on. The check must come before the shift, because AnswerFits compares the offset with positions
 * in the volume, not in the file. The loop ends at the requested size, at an empty answer or at a
 * failure.
 */
#include "protocol/buffers/backup_agent_dl.h"

#include <cerrno>
#include <charconv>
#include <limits>

#include "common/config/config_file.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "protocol/bounded_protocol.h"
#include "protocol/record_text.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"

namespace {

constexpr std::uint32_t kDefaultChunkSize = 65'536;
constexpr char kChunkSizeKey[] = "GET_CHUNK_SIZE";

// The appliance's answer is outside input. It is taken only when its length agrees with its bytes,
// is not longer than the chunk asked for, and it lies inside [start, start + maximum + chunk): a
// request is made only below start + maximum, so a sound answer ends at most one chunk past the
// range's end.
bool AnswerFits(const rezeze::Data& answer, std::uint64_t start, std::uint64_t maximum, std::uint32_t chunk) {
  // The sign is tested first, because a negative length cast to unsigned would become a huge
  // number.
  if (answer.dataLen < 0 || static_cast<std::uint64_t>(answer.dataLen) != answer.data.size()) return false;
  const auto length = static_cast<std::uint64_t>(answer.dataLen);
  if (length > chunk) return false;
  if (answer.dataOffset < 0 || static_cast<std::uint64_t>(answer.dataOffset) < start) return false;
  // The offset is known to be at or past start, so the subtraction cannot wrap. Comparing end -
  // maximum with chunk, rather than adding the two limits, keeps a maximum near the top of 64 bits
  // from wrapping. With start 1000, maximum 100 and chunk 64, 64 bytes at 1090 end at 154, 54
  // over, and pass; at 1120 they end at 184, 84 over, and are refused.
  const std::uint64_t end = static_cast<std::uint64_t>(answer.dataOffset) - start + length;
  return end <= maximum || end - maximum <= chunk;
}

}  // namespace

// The whole text must be a number: "64K" stops the parse at the K, and 4294967296 parses but
// exceeds 32 bits, so both are logged and give the default.
std::uint32_t GetDownloadChunkSize() {
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  config.Load();
  const std::string text = config.GetValue(kChunkSizeKey);
  if (text.empty()) return kDefaultChunkSize;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<std::uint32_t>::max()) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Invalid chunk size in %S: %S\r\n", kChunkSizeKey,
                                        voduzo::EscapeOutsideText(text));
    return kDefaultChunkSize;
  }
  return static_cast<std::uint32_t>(value);
}

namespace BackupAgentDl {

bool WriteContents(const rezeze::Data& answer, int fd) {
  CLogManager& log = CLogManager::GetInstance();
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  // A negative offset becomes EINVAL without a seek and shares the error path below.
  const int seek =
      answer.dataOffset < 0 ? EINVAL : files.Seek(fd, answer.dataOffset, winsim::SeekFrom::begin, nullptr);
  if (seek != 0) {
    log.LogError(kLogToFile, L"BackupAgentDl::WriteContents: SetFilePointerEx failed (0x%08lx)\r\n",
                 winsim::Win32ErrorFromErrno(seek));
    return false;
  }
  // Tested here as well because callers may come without AnswerFits: a length above the bytes held
  // would make Write read past them, and one above 32 bits would be cut by the cast below.
  if (answer.dataLen < 0 || static_cast<std::uint64_t>(answer.dataLen) > answer.data.size() ||
      answer.dataLen > std::numeric_limits<std::uint32_t>::max()) {
    log.LogError(kLogToFile, L"BackupAgentDl::WriteContents: WriteFile failed (0x%08lx, write=%lu, wrote=%lu)\r\n",
                 winsim::Win32ErrorFromErrno(EINVAL), static_cast<std::uint32_t>(answer.dataLen), 0u);
    return false;
  }
  const auto toWrite = static_cast<std::uint32_t>(answer.dataLen);
  std::size_t wrote = 0;
  const int error = files.Write(fd, answer.data.data(), toWrite, &wrote);
  // A short write fails too; error is then 0 and the two counts in the log tell what happened.
  if (error != 0 || wrote != toWrite) {
    log.LogError(kLogToFile, L"BackupAgentDl::WriteContents: WriteFile failed (0x%08lx, write=%lu, wrote=%lu)\r\n",
                 winsim::Win32ErrorFromErrno(error), toWrite, error != 0 ? 0u : static_cast<std::uint32_t>(wrote));
    return false;
  }
  return true;
}

DownloadResult Download(const std::string& volumeId, BufferManager& buffers, int fd, std::uint64_t startOffset,
                        std::uint64_t maximumSize, bool allowDirty) {
  CLogManager& log = CLogManager::GetInstance();
  DownloadResult result;
  AsyncOverLapped* buffer = buffers.GetBuffer();
  // Gives the buffer back on every way out of Download, so that neither a break nor an exception
  // shrinks the pool.
  struct Return {
    BufferManager& pool;
    AsyncOverLapped* buffer;
    ~Return() { pool.PutBuffer(buffer); }
  } giveBack{buffers, buffer};

  log.LogVerbose(kLogToFile, L"%S: Download parameters: start offset: %llu, maximum size: %llu, allow dirty: %s. \r\n",
                 volumeId, startOffset, maximumSize, allowDirty ? L"true" : L"false");

  // Read once, so the request and the AnswerFits check share one limit even if the setting changes
  // during the run.
  const std::uint32_t chunk = GetDownloadChunkSize();
  // An answer may be as long as the chunk asked for.
  rezeze::BoundedProtocol::AllowBinaryBytes(chunk);
  rezeze::Get request;
  request.__set_volumeId(volumeId);
  request.__set_dataLen(chunk);
  request.__set_dataOffset(static_cast<std::int64_t>(startOffset));

  // Each request asks for a full chunk even when less remains, so the total may pass maximumSize:
  // 100,000 with a chunk of 65,536 can take two full answers and end at 131,072.
  while (result.bytesDownloaded < maximumSize) {
    result.statusCode = buffer->getData(request, result.dirtyRead);
    if (result.statusCode != 0) break;
    rezeze::Data& answer = buffer->data();
    if (!AnswerFits(answer, startOffset, maximumSize, chunk)) {
      log.LogError(kLogToFile, L"BackupAgentDl::Download: answer refused for a request at %lld: %S\r\n",
                   request.dataOffset, voduzo::EscapeOutsideText(rezeze::DescribeData(answer)));
      result.statusCode = 1;
      break;
    }
    if (!answer.data.empty() && answer.dataLen != 0) {
      // File positions count from the start of the range: with a start of 1,048,576, an answer at
      // 1,114,112 is written at 65,536.
      answer.dataOffset -= static_cast<std::int64_t>(startOffset);
      if (!WriteContents(answer, fd)) break;
    } else {
      // An empty answer ends the download, except at the first position when dirty reads are
      // allowed: dirtyRead is then set and, as dataLen is 0 here, the additions below leave the
      // offset alone and the same request is repeated once.
      const bool firstPosition = static_cast<std::uint64_t>(request.dataOffset) == startOffset;
      if (!firstPosition || result.dirtyRead || !allowDirty) break;
      result.dirtyRead = true;
    }
    // Advances by what arrived, not by the chunk: after a short answer of 40,000 bytes the next
    // request starts 40,000 further on.
    request.dataOffset += answer.dataLen;
    result.bytesDownloaded += static_cast<std::uint64_t>(answer.dataLen);
  }
  return result;
}

// The file is opened before a buffer is taken, so a failed open neither waits for the pool nor
// sends a request.
DownloadResult DownloadToFile(const std::string& volumeId, BufferManager& buffers, const std::wstring& target,
                              std::uint64_t startOffset, std::uint64_t maximumSize, bool allowDirty) {
  winsim::UniqueFd fd;
  const winsim::OpenOptions options{.access = winsim::FileAccess::readWrite, .create = true, .mode = 0644};
  if (int error = winsim::CurrentFileSystem().Open(WideToUtf8(target), options, &fd); error != 0) {
    CLogManager::GetInstance().LogError(kLogToFile, L"BackupAgentDl::DownloadToFile: CreateFileW failed (0x%08lx)\r\n",
                                        winsim::Win32ErrorFromErrno(error));
    return DownloadResult{};
  }
  return Download(volumeId, buffers, fd.get(), startOffset, maximumSize, allowDirty);
}

}  // namespace BackupAgentDl
