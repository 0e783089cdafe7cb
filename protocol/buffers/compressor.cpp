/*
 * Compresses single blocks with zstd or zlib and unpacks them again, working in strings the caller
 * owns. Compression sizes the output itself, then trims it to the frame; unpacking takes the
 * output's incoming size as the hard limit for the content, so the caller must size it first. When
 * a call returns false the output has not been trimmed, so its size and bytes mean nothing.
 */
#include "protocol/buffers/compressor.h"

#include <zlib.h>
#include <zstd.h>

#include "common/logging/log_manager.h"

namespace Compressor {
namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One compression context per thread, kept for the thread's life: the frames are those ZSTD_compress
// makes, without a context made and freed for every block.
ZSTD_CCtx* ThreadContext() {
  // Creation can fail and leave null; compress then falls back to ZSTD_compress, which needs no
  // context from here.
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> context(ZSTD_createCCtx());
  return context.get();
}

}  // namespace

bool ZstdCompressor::compress(std::string& output, const void* input, std::uint32_t length) const {
  // The worst-case bound can exceed the input, so a frame that grew still fits and is turned down
  // by the length check below; one of equal length passes.
  output.resize(ZSTD_compressBound(length));
  ZSTD_CCtx* context = ThreadContext();
  const std::size_t n = context != nullptr
                            ? ZSTD_compressCCtx(context, output.data(), output.size(), input, length, level())
                            : ZSTD_compress(output.data(), output.size(), input, length, level());
  if (ZSTD_isError(n) || n > length) return false;
  output.resize(n);
  return true;
}

bool ZstdCompressor::decompress(std::string& output, const std::string& input) const {
  const std::size_t n = ZSTD_decompress(output.data(), output.size(), input.data(), input.size());
  if (ZSTD_isError(n)) {
    // The code as the 32-bit runtime prints the returned size_t: the negated error number.
    CLogManager::GetInstance().LogError(kLogToFile, L"zstd: ZSTD_decompress failed, code: %d\r\n",
                                        static_cast<int>(n));
    return false;
  }
  output.resize(n);
  return true;
}

bool ZlibCompressor::compress(std::string& output, const void* input, std::uint32_t length) const {
  // Room for just the input's length makes compress2 itself fail when the data would grow, so no
  // later length check is needed.
  output.resize(length);
  uLongf destLength = static_cast<uLongf>(output.size());
  if (compress2(reinterpret_cast<Bytef*>(output.data()), &destLength, static_cast<const Bytef*>(input), length,
                level()) != Z_OK)
    return false;
  output.resize(destLength);
  return true;
}

bool ZlibCompressor::decompress(std::string& output, const std::string& input) const {
  uLongf destLength = static_cast<uLongf>(output.size());
  uLong sourceLength = static_cast<uLong>(input.size());
  const int result = uncompress2(reinterpret_cast<Bytef*>(output.data()), &destLength,
                                 reinterpret_cast<const Bytef*>(input.data()), &sourceLength);
  if (result != Z_OK) {
    CLogManager::GetInstance().LogError(kLogToFile, L"zlib: uncompress2 failed, code: %d\r\n", result);
    return false;
  }
  output.resize(destLength);
  return true;
}

std::unique_ptr<ICompressor> MakeZstdCompressor(std::int32_t level) { return std::make_unique<ZstdCompressor>(level); }
std::unique_ptr<ICompressor> MakeZlibCompressor(std::int32_t level) { return std::make_unique<ZlibCompressor>(level); }

}  // namespace Compressor
