// ReportSystemInfoChanges: compares the record the appliance holds with the one collected in this
// pass, logs one plain line per difference and returns the change flags. Stateless; reads
// LAST_GPT_CRC anew at each call. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/sysinfo/system_info.h"
#include "rezeze_types.h"

using SystemChangeFlags = std::uint8_t;
inline constexpr SystemChangeFlags Changed = 0x01;
inline constexpr SystemChangeFlags PlacementChanged = 0x02;
inline constexpr SystemChangeFlags BootRecordChanged = 0x04;
inline constexpr SystemChangeFlags ExcludedVolumesChanged = 0x08;

SystemChangeFlags ReportSystemInfoChanges(const SystemInfo& newInfo, const rezeze::ProtectedSystem& old,
                                          bool excludedVolumesSupported);
void CompareVolumeLists(const std::vector<rezeze::Volume>& oldList, const std::vector<rezeze::Volume>& newList,
                        SystemChangeFlags& flags);
void CompareNetworkInterfaceLists(const std::vector<rezeze::NetworkInterface>& oldList,
                                  const std::vector<rezeze::NetworkInterface>& newList, SystemChangeFlags& flags);
std::wstring FormatByteSize(std::int64_t value, int steps);
std::wstring VolumeDisplayName(const rezeze::Volume& volume);
// LAST_GPT_CRC as written by the backup cycle: optional blanks, an optional "0x", hexadecimal digits
// up to the first other character. Empty when no digit starts it or the number exceeds 32 bits.
std::optional<std::uint32_t> ParseGptCrcText(const std::string& text);
