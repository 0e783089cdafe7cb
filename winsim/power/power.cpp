/*
 * Answers the AC line status and takes execution-state requests for the whole process through one
 * object made on first use. Both calls ask the machine profile first, and an error set there ends
 * the call before any output status or recorded state changes. Without a profile value, the line
 * status is read afresh from the supply folder on each query. The request record and the
 * continuous state share one mutex.
 */
#include "winsim/power/power.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "winsim/profile/profile.h"

namespace winsim {
namespace {

std::string FirstLine(const std::filesystem::path& file) {
  // A file that cannot be opened leaves the line empty, which matches neither "Mains" nor "1", so
  // such a supply is passed over or counts as not online.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

class MachinePower : public IPowerSource {
 public:
  WinError GetSystemPowerStatus(SystemPowerStatus* status) override {
    if (std::optional<std::int64_t> error = profile::Integer({"power", "statusError"}))
      return static_cast<WinError>(*error);
    if (std::optional<std::int64_t> ac = profile::Integer({"power", "acLineStatus"})) {
      status->acLineStatus = static_cast<std::uint8_t>(*ac);
      return kErrorSuccess;
    }
    status->acLineStatus = AcLineStatusFromSupplies("/sys/class/power_supply");
    return kErrorSuccess;
  }

  std::uint32_t SetThreadExecutionState(std::uint32_t flags, WinError* lastError) override {
    if (std::optional<std::int64_t> error = profile::Integer({"power", "executionStateError"})) {
      *lastError = static_cast<WinError>(*error);
      return 0;
    }
    std::lock_guard<std::mutex> hold(lock_);
    ++requests_.count;
    requests_.lastFlags = flags;
    // The thread's state, as Windows answers: continuous requests stay, one-shot ones do not.
    std::uint32_t previous = continuous_;
    // Starting from 0x80000000, a request of 0x00000001 returns 0x80000000 and changes nothing;
    // 0x80000001 also returns 0x80000000, but the call after it returns 0x80000001.
    if (flags & kEsContinuous) continuous_ = flags;
    *lastError = kErrorSuccess;
    return previous;
  }

  ExecutionStateRequests requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  std::mutex lock_;
  ExecutionStateRequests requests_;
  std::uint32_t continuous_ = kEsContinuous;
};

MachinePower& Machine() {
  static MachinePower* power = new MachinePower();  // never destroyed: used until the process ends
  return *power;
}

}  // namespace

IPowerSource& SystemPower() { return Machine(); }

ExecutionStateRequests RecordedExecutionStateRequests() { return Machine().requests(); }

std::uint8_t AcLineStatusFromSupplies(const std::filesystem::path& folder) {
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception, and the result is kAcUnknown.
  std::error_code ec;
  bool anyMains = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (FirstLine(entry.path() / "type") != "Mains") continue;
    anyMains = true;
    if (FirstLine(entry.path() / "online") == "1") return kAcOnline;
  }
  return anyMains ? kAcOffline : kAcUnknown;
}

}  // namespace winsim
