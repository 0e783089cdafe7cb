// Event tracing stand-in: the provider calls of both interface generations (EventRegister/EventWrite
// and the older RegisterTraceGuidsW/TraceEvent) and a controller that plays the trace session.
// While a session has a provider enabled, every event the provider writes is appended as one JSON
// line to <machine root>/etw/<provider GUID>.jsonl. Sessions live in <machine root>/etw/<GUID>.session,
// so a controller in another process (etwctl) reaches the provider: its enable callback runs at the
// next registration or write after a change. All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim::etw {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};
// "{A26009A6-B3D0-482A-B896-B09BEDDEA0D1}" (upper case, with braces).
std::string GuidText(const Guid& guid);
std::optional<Guid> ParseGuid(const std::string& text);

// ---- modern interface
using RegHandle = std::uint64_t;

struct EventDescriptor {
  std::uint16_t Id;
  std::uint8_t Version;
  std::uint8_t Channel;
  std::uint8_t Level;
  std::uint8_t Opcode;
  std::uint16_t Task;
  std::uint64_t Keyword;
};

struct EventDataDescriptor {
  std::uint64_t Ptr;
  std::uint32_t Size;
  std::uint32_t Reserved;
};

constexpr std::uint32_t kControlDisable = 0;
constexpr std::uint32_t kControlEnable = 1;
using EnableCallback = void (*)(const Guid* sourceId, std::uint32_t isEnabled, std::uint8_t level,
                                std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword, const void* filterData,
                                void* callbackContext);

std::uint32_t EventRegister(const Guid& providerId, EnableCallback callback, void* context, RegHandle* handle);
std::uint32_t EventWrite(RegHandle handle, const EventDescriptor* descriptor, std::uint32_t userDataCount,
                         const EventDataDescriptor* userData);
std::uint32_t EventUnregister(RegHandle handle);

// The modern calls as found by name in the system library; absent when the machine lacks them.
struct ModernApi {
  decltype(&EventRegister) eventRegister;
  decltype(&EventWrite) eventWrite;
  decltype(&EventUnregister) eventUnregister;
};
std::optional<ModernApi> LookupModernApi();

// ---- legacy interface
using TraceHandle = std::uint64_t;

constexpr int kWmiEnableEvents = 4;
constexpr int kWmiDisableEvents = 5;
constexpr std::uint32_t kWnodeFlagTracedGuid = 0x00020000;
constexpr std::uint32_t kWnodeFlagUseGuidPtr = 0x00080000;
constexpr std::uint32_t kWnodeFlagUseMofPtr = 0x00100000;

using ControlCallback = std::uint32_t (*)(int requestCode, void* context, std::uint32_t* reserved, void* buffer);

struct TraceGuidRegistration {
  const Guid* guid;
  void* regHandle;
};

struct EventTraceHeader {
  std::uint16_t Size;
  std::uint8_t HeaderType;
  std::uint8_t MarkerFlags;
  std::uint8_t ClassType;
  std::uint8_t ClassLevel;
  std::uint16_t ClassVersion;
  std::uint32_t ThreadId;
  std::uint32_t ProcessId;
  std::int64_t TimeStamp;
  union {
    Guid GuidValue;
    std::uint64_t GuidPtr;
  };
  std::uint32_t ClientContext;
  std::uint32_t Flags;
};
static_assert(sizeof(EventTraceHeader) == 48);

struct MofField {
  std::uint64_t DataPtr;
  std::uint32_t Length;
  std::uint32_t DataType;
};
static_assert(sizeof(MofField) == 16);

std::uint32_t RegisterTraceGuidsW(ControlCallback callback, void* context, const Guid& controlGuid,
                                  std::uint32_t guidCount, TraceGuidRegistration* registrations,
                                  const wchar_t* mofImagePath, const wchar_t* mofResourceName,
                                  TraceHandle* registrationHandle);
// The header is followed in memory by (Size - 48) / 16 MOF fields when Flags has USE_MOF_PTR.
std::uint32_t TraceEvent(TraceHandle loggerHandle, const EventTraceHeader* header);
std::uint32_t UnregisterTraceGuids(TraceHandle registrationHandle);
TraceHandle GetTraceLoggerHandle(void* buffer);
std::uint8_t GetTraceEnableLevel(TraceHandle loggerHandle);
std::uint32_t GetTraceEnableFlags(TraceHandle loggerHandle);

// The machine's major version as the version query reports it (machine profile; 10 by default).
std::uint32_t OsMajorVersion();

// ---- controller (the trace session)
// Enables `provider` at `level` (0 = every level) with the keyword masks (match-any 0 = every keyword);
// the legacy interface sees the level and match-any as its enable flags. The error of writing the
// session file, if any.
WinError EnableProvider(const Guid& provider, std::uint8_t level, std::uint64_t matchAny, std::uint64_t matchAll);
// Disables an enabled provider; 2 (and no session is made) when no session ever enabled it.
WinError DisableProvider(const Guid& provider);
// Path of the provider's event record.
std::string EventLogPath(const Guid& provider);

}  // namespace winsim::etw
