// The verification statistics file as decode_stats.py prints it, read with the Thrift library's
// own Python code generated from the protocol (an independent reader of the file's format).
#pragma once

#include <filesystem>
#include <string>

namespace lc_test {

// The decoder's output, or "decoder failed: " and what it printed.
std::string DecodeStatsFile(const std::filesystem::path& file);

}  // namespace lc_test
