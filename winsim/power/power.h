// Power facts and power requests: the AC line status as GetSystemPowerStatus reports it and the
// "system required" request of SetThreadExecutionState. The system source reads the machine profile
// ("power": {"acLineStatus": 0|1|255, "statusError": n, "executionStateError": n}) and otherwise
// /sys/class/power_supply; it records every execution-state request in process state that tests
// read. IPowerSource lets callers take a scripted source. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr std::uint8_t kAcOffline = 0;
inline constexpr std::uint8_t kAcOnline = 1;
inline constexpr std::uint8_t kAcUnknown = 255;

inline constexpr std::uint32_t kEsSystemRequired = 0x00000001;
inline constexpr std::uint32_t kEsContinuous = 0x80000000;

struct SystemPowerStatus {
  std::uint8_t acLineStatus = kAcUnknown;
};

class IPowerSource {
 public:
  virtual ~IPowerSource() = default;
  // kErrorSuccess with `*status` filled, or the error of a failed query.
  virtual WinError GetSystemPowerStatus(SystemPowerStatus* status) = 0;
  // The previous execution state, or 0 on failure with `*lastError` set.
  virtual std::uint32_t SetThreadExecutionState(std::uint32_t flags, WinError* lastError) = 0;
};

// The machine's own source (process-wide, never destroyed).
IPowerSource& SystemPower();

struct ExecutionStateRequests {
  std::uint64_t count = 0;       // successful requests made through SystemPower()
  std::uint32_t lastFlags = 0;
};
ExecutionStateRequests RecordedExecutionStateRequests();

// The AC line status the supplies under `folder` describe: online when a "Mains" supply reports
// online=1, offline when the mains supplies are all offline, unknown when there is none.
std::uint8_t AcLineStatusFromSupplies(const std::filesystem::path& folder);

}  // namespace winsim
