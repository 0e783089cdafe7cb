// The agent's ETW provider as data: provider, channels, tasks, levels and events. The provider code
// routes events by these tables and the build generates the manifest from them, so the two agree.
#pragma once

#include <cstdint>

namespace etw_tables {

inline constexpr const char* kProviderGuid = "{A26009A6-B3D0-482A-B896-B09BEDDEA0D1}";
inline constexpr const char* kProviderName = "Voduzo-Agent";

struct Channel {
  int logChannel;           // the logger's channel number
  std::uint8_t value;       // ETW channel
  const char* name;
  std::uint16_t task;
  const char* taskName;
  const char* taskGuid;
  const char* taskText;
  std::uint64_t keyword;    // the channel's keyword bit
};

inline constexpr Channel kChannels[] = {
    {1, 0x10, "Agent", 1, "AgentTask", "{47E355C8-5932-4610-AF02-9A96B6656F17}", "An agent task", 1ull << 63},
    {2, 0x11, "Agent Updater", 2, "UpdaterTask", "{AE3103AC-DF16-41B2-AA50-909DC300A41D}", "An updater task",
     1ull << 62},
    {3, 0x12, "Management Service", 3, "ManagementTask", "{6A3EAE45-4417-4D24-83D0-7C56E7EA3541}",
     "A management task", 1ull << 61},
};

struct Level {
  std::uint8_t value;
  const char* name;
  const char* text;
};
inline constexpr Level kLevels[] = {
    {1, "win:Critical", "Critical"},
    {2, "win:Error", "Error"},
    {3, "win:Warning", "Warning"},
    {4, "win:Informational", "Information"},
};

enum class Template { kMessage, kSummaryMessage };

struct Event {
  std::uint16_t id;
  int channelIndex;  // into kChannels
  std::uint8_t level;
  Template templ;
  bool written;      // false: declared in the manifest only
};

// Log events: per channel the INFO, WARN and ERROR/CRITICAL lines; 9-14 are declared, never written.
inline constexpr Event kLogEvents[] = {
    {0, 0, 4, Template::kMessage, true},  {1, 0, 3, Template::kMessage, true},  {2, 0, 2, Template::kMessage, true},
    {3, 1, 4, Template::kMessage, true},  {4, 1, 3, Template::kMessage, true},  {5, 1, 2, Template::kMessage, true},
    {6, 2, 4, Template::kMessage, true},  {7, 2, 3, Template::kMessage, true},  {8, 2, 2, Template::kMessage, true},
    {9, 0, 1, Template::kMessage, false}, {10, 0, 4, Template::kMessage, false}, {11, 1, 1, Template::kMessage, false},
    {12, 1, 4, Template::kMessage, false}, {13, 2, 1, Template::kMessage, false}, {14, 2, 4, Template::kMessage, false},
};

// Notification events (channel Agent, task 1, template Summary + Message) by level.
inline constexpr std::uint16_t kInformationalIds[] = {100, 101, 102, 103, 104, 109, 110, 111, 112, 113, 114, 117};
inline constexpr std::uint16_t kWarningIds[] = {309, 310, 311, 312, 313, 314, 315, 316, 522};
inline constexpr std::uint16_t kErrorIds[] = {317, 501, 502, 503, 504, 505, 506, 507, 508,
                                              509, 510, 511, 512, 513, 514, 517, 525};

}  // namespace etw_tables
