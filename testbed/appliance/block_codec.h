// Block compression as the appliance speaks it (zstd frames and zlib streams) and the BLAKE3 block
// digest. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testbed {

bool IsKnownCompression(std::string_view method);
// Empty when the method is unknown or compression fails.
std::optional<std::string> CompressBlock(std::string_view method, std::string_view bytes, int level);
// Empty when the input is not valid for the method or would grow beyond maxBytes.
std::optional<std::string> DecompressBlock(std::string_view method, std::string_view bytes, size_t maxBytes);
// The 32-byte BLAKE3 digest.
std::string BlockDigest(std::string_view bytes);

}  // namespace testbed
