/*
 * Picks one entry of the compressor table and builds a compressor from it at a level kept within
 * that entry's maximum. Control runs from MakeCompressor through ChooseCompressor to
 * FindDefaultCompressor, and each step falls back to a weaker choice: the configured name, then
 * the first table entry the appliance accepts, then no compressor. The overloads without a version
 * code read it from CPlatformInfo and forward, so the decisions sit in the overloads that take the
 * code as a parameter. No state is kept between calls.
 */
#include "agent/transfer/compression_choice.h"

#include <algorithm>

#include "agent/platform/platform_info.h"
#include "common/logging/log_manager.h"

namespace {

// Names are compared exactly, so a different letter case counts as not listed.
bool Lists(const std::vector<std::string>& applianceList, std::string_view name) {
  return std::find(applianceList.begin(), applianceList.end(), name) != applianceList.end();
}

// Windows Server 2003 and older: version codes 0 (up to 5.0) to 4 (5.2 R2).
bool IsWindows2003OrOlder(int osVersionCode) { return osVersionCode >= 0 && osVersionCode <= 4; }

}  // namespace

std::optional<CompressorFactoryEntry> FindDefaultCompressor(const std::vector<std::string>& applianceList) {
  // The table's order ranks the methods, not the appliance's: with a table of A, B and a list of
  // B, A the result is A.
  for (const CompressorFactoryEntry& entry : CompressorFactories)
    if (Lists(applianceList, entry.name)) return entry;
  CLogManager::GetInstance().LogWarning(
      kLogToFile,
      L"Failed to find default data compression algorithm. Data compression will not be used for this backup.\r\n");
  return std::nullopt;
}

std::optional<CompressorFactoryEntry> ChooseCompressor(const std::string& configuredName,
                                                       const std::vector<std::string>& applianceList,
                                                       int osVersionCode) {
  CLogManager& log = CLogManager::GetInstance();
  // This test comes first, so on these systems neither the configured name nor the appliance's
  // list has a say. The dereference below relies on the table having an entry named zlib.
  if (IsWindows2003OrOlder(osVersionCode)) {
    log.LogRaw(kLogToFile, L"Windows 2003 or lower is detected. zlib will be used as a compression algorithm.\r\n");
    return *FindCompressorFactory("zlib");
  }
  if (configuredName.empty()) {
    log.LogRaw(kLogToFile, L"Compression algorithm is not selected. Default compression algorithm will be used.\r\n");
  } else if (const CompressorFactoryEntry* entry = FindCompressorFactory(configuredName);
             entry != nullptr && Lists(applianceList, configuredName)) {
    // Both conditions are needed: a name in the table but not in the list could not be used by the
    // appliance, and a listed name without an entry has no factory here.
    return *entry;
  } else {
    log.LogRaw(kLogToFile,
               L"Selected compression algorithm is not supported or wrong. Default compression algorithm will be "
               L"used.\r\n");
  }
  return FindDefaultCompressor(applianceList);
}

std::optional<CompressorFactoryEntry> ChooseCompressor(const std::string& configuredName,
                                                       const std::vector<std::string>& applianceList) {
  return ChooseCompressor(configuredName, applianceList, CPlatformInfo::GetInstance().GetOsVersionCode());
}

std::unique_ptr<Compressor::ICompressor> MakeCompressor(const std::string& configuredName, std::uint32_t configuredLevel,
                                                        const std::vector<std::string>& applianceList,
                                                        int osVersionCode) {
  const std::optional<CompressorFactoryEntry> entry = ChooseCompressor(configuredName, applianceList, osVersionCode);
  if (!entry) return nullptr;
  CLogManager& log = CLogManager::GetInstance();
  std::int32_t level = entry->defaultLevel;
  // The comparison is unsigned, so a huge configured value lands here and is capped before it
  // could turn negative in the signed cast further down. With a maximum of 9, a setting of 12
  // gives 9, 5 gives 5, and 0 keeps the default level.
  if (configuredLevel > static_cast<std::uint32_t>(entry->maxLevel)) {
    log.LogWarning(kLogToFile, L"compression_level setting exceeded limit. Limit = %zu. Limit will be used.\r\n",
                   static_cast<std::size_t>(entry->maxLevel));
    level = entry->maxLevel;
  } else if (configuredLevel != 0) {
    level = static_cast<std::int32_t>(configuredLevel);
  }
  log.LogVerbose(kLogToFile, L"%S data compression algorithm will be used. compression_level was set to %d.\r\n",
                 std::string(entry->name), level);
  return entry->factory(level);
}

std::unique_ptr<Compressor::ICompressor> MakeCompressor(const std::string& configuredName, std::uint32_t configuredLevel,
                                                        const std::vector<std::string>& applianceList) {
  return MakeCompressor(configuredName, configuredLevel, applianceList,
                        CPlatformInfo::GetInstance().GetOsVersionCode());
}
