/*
 * Switches the process to a private window station while at least one share exists, and creates
 * desktops on whichever station is current. A run therefore takes its PrivateStationShare before
 * it calls PrivateDesktop::Create. The share count, the handles and the name sit in one
 * process-wide record under a lock, while the small call wrappers log failures and turn them into
 * a zero handle or false. Both classes give back what they hold in their destructors.
 */
#include "common/processes/private_desktop.h"

#include <mutex>

#include "common/logging/log_manager.h"

namespace stations = winsim::stations;

namespace {

constexpr wchar_t kStationName[] = L"VoduzoStation";
constexpr wchar_t kDesktopName[] = L"VoduzoDesktop";
constexpr std::uint32_t kDesktopHeapKb = 1024;

// The process-wide share: who uses the private station and what to restore after the last user.
struct StationShare {
  // Guards the fields below and also the switching of the station itself, which affects the whole
  // process.
  std::mutex lock;
  int users = 0;
  // Set by the first user and zero again after the last one leaves.
  stations::Handle previous = 0;
  stations::Handle station = 0;
  std::wstring name;
};

StationShare& Share() {
  static StationShare* share = new StationShare();  // never destroyed: runs may end at process exit
  return *share;
}

stations::Handle callCreateWindowStation() {
  stations::Handle station = 0;
  if (winsim::WinError error = stations::CreateWindowStation(kStationName, &station)) {
    CLogManager::GetInstance().LogVerbose(
        kLogToFile, L"`anonymous-namespace'::callCreateWindowStation: CreateWindowStation failed. (0x%08lx)\r\n", error);
    return 0;
  }
  return station;
}

bool callSetProcessWindowStation(stations::Handle station) {
  if (winsim::WinError error = stations::SetProcessWindowStation(station)) {
    CLogManager::GetInstance().LogVerbose(
        kLogToFile, L"`anonymous-namespace'::callSetProcessWindowStation: SetProcessWindowStation failed. (0x%08lx)\r\n",
        error);
    return false;
  }
  return true;
}

void callCloseWindowStation(stations::Handle station) {
  if (winsim::WinError error = stations::CloseWindowStation(station)) {
    CLogManager::GetInstance().LogVerbose(
        kLogToFile, L"`anonymous-namespace'::callCloseWindowStation: CloseWindowStation failed. (0x%08lx)\r\n", error);
  }
}

// Tries the call with an explicit heap size first. Both its absence and its failure lead to the
// plain call, so zero comes back only when that fails too.
stations::Handle callAnyCreateDesktop() {
  CLogManager& log = CLogManager::GetInstance();
  stations::Handle desktop = 0;
  if (!stations::CreateDesktopExAvailable()) {
    log.LogVerbose(kLogToFile, L"CreateDesktopEx not found. (0x%08lx)\r\n", stations::kErrorProcNotFound);
  } else if (winsim::WinError error = stations::CreateDesktopEx(kDesktopName, kDesktopHeapKb, &desktop)) {
    log.LogVerbose(kLogToFile, L"CreateDesktopEx failed. (0x%08lx)\r\n", error);
  } else {
    return desktop;
  }
  log.LogVerbose(kLogToFile, L"Calling CreateDesktop with default heap size.\r\n");
  if (winsim::WinError error = stations::CreateDesktop(kDesktopName, &desktop)) {
    log.LogVerbose(kLogToFile, L"`anonymous-namespace'::callAnyCreateDesktop: CreateDesktop failed. (0x%08lx)\r\n",
                   error);
    return 0;
  }
  return desktop;
}

void callCloseDesktop(stations::Handle desktop) {
  if (winsim::WinError error = stations::CloseDesktop(desktop)) {
    CLogManager::GetInstance().LogVerbose(
        kLogToFile, L"`anonymous-namespace'::callCloseDesktop: CloseDesktop failed. (0x%08lx)\r\n", error);
  }
}

}  // namespace

std::optional<PrivateStationShare> PrivateStationShare::Acquire() {
  StationShare& share = Share();
  // Held across the whole setup; otherwise two first users could both create a station, and the
  // second would record the private one as the station to restore.
  std::lock_guard<std::mutex> hold(share.lock);
  winsim::WinError error = 0;
  stations::Handle current = stations::GetProcessWindowStation(&error);
  if (current == 0) return std::nullopt;
  std::wstring currentName;
  if (stations::GetObjectName(current, &currentName) == winsim::kErrorSuccess)
    CLogManager::GetInstance().LogVerbose(kLogToFile, L"Current station: %s.\r\n", currentName);
  // Later users skip the setup and just raise the count; for them the current station is expected
  // to be the private one already.
  if (share.users == 0) {
    stations::Handle station = callCreateWindowStation();
    if (station == 0) return std::nullopt;
    if (!callSetProcessWindowStation(station)) {
      callCloseWindowStation(station);
      return std::nullopt;
    }
    std::wstring name;
    if (stations::GetObjectName(station, &name) != winsim::kErrorSuccess) {
      // The process moves back before the close, because a station cannot be closed while it is
      // the process's current one.
      callSetProcessWindowStation(current);
      callCloseWindowStation(station);
      return std::nullopt;
    }
    // Recorded only once every step has succeeded, so a failed attempt leaves the record empty and
    // the next caller starts from scratch.
    share.previous = current;
    share.station = station;
    share.name = name;
  }
  ++share.users;
  return PrivateStationShare(share.name);
}

PrivateStationShare::~PrivateStationShare() {
  // A moved-from share no longer counts, so each successful Acquire is matched by one decrement.
  if (!held_) return;
  StationShare& share = Share();
  std::lock_guard<std::mutex> hold(share.lock);
  // With two overlapping runs the first to end takes the count from 2 to 1 and leaves the station
  // alone; the second reaches 0 and restores the previous one.
  if (--share.users > 0) return;
  callSetProcessWindowStation(share.previous);
  callCloseWindowStation(share.station);
  share.previous = share.station = 0;
  share.name.clear();
}

std::optional<PrivateDesktop> PrivateDesktop::Create() {
  stations::Handle desktop = callAnyCreateDesktop();
  if (desktop == 0) return std::nullopt;
  std::wstring name;
  if (stations::GetObjectName(desktop, &name) != winsim::kErrorSuccess) {
    // No PrivateDesktop owns the handle yet, so it has to be closed here.
    callCloseDesktop(desktop);
    return std::nullopt;
  }
  return PrivateDesktop(desktop, name);
}

PrivateDesktop::~PrivateDesktop() {
  if (handle_ != 0) callCloseDesktop(handle_);
}
