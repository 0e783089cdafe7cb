// The choice of a backup's block compressor: from the configured algorithm and level, the methods the
// appliance accepts (getCompressionMethods) and the running Windows, whose Server 2003 and older always
// get zlib. Each call logs its decision; functions only, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/buffers/compressor_factories.h"

// The first table entry, in table order, whose name the appliance lists; none after a WARN line.
std::optional<CompressorFactoryEntry> FindDefaultCompressor(const std::vector<std::string>& applianceList);

// The configured name when the appliance lists it and the table has it, else the default.
std::optional<CompressorFactoryEntry> ChooseCompressor(const std::string& configuredName,
                                                       const std::vector<std::string>& applianceList);

// The chosen compressor at the configured level (0: the entry's default; above its maximum: the
// maximum, after a WARN line); null when none is chosen and blocks go uncompressed.
std::unique_ptr<Compressor::ICompressor> MakeCompressor(const std::string& configuredName, std::uint32_t configuredLevel,
                                                        const std::vector<std::string>& applianceList);

// The same for a given Windows version code (OsIdentity's; 13 when unknown) instead of the running one.
std::optional<CompressorFactoryEntry> ChooseCompressor(const std::string& configuredName,
                                                       const std::vector<std::string>& applianceList,
                                                       int osVersionCode);
std::unique_ptr<Compressor::ICompressor> MakeCompressor(const std::string& configuredName, std::uint32_t configuredLevel,
                                                        const std::vector<std::string>& applianceList,
                                                        int osVersionCode);
