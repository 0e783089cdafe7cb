/*
 * Keeps COM counts per thread and the security setting in one process-wide flag, with results
 * forced by the profile taking precedence.
 */
#include "winsim/machine/com.h"

#include <atomic>
#include <optional>

#include "winsim/profile/profile.h"

namespace winsim {
namespace {

thread_local int t_initCount = 0;
thread_local bool t_foreignInit = false;
thread_local int t_uninitCalls = 0;
std::atomic<bool> g_securitySet{false};

std::optional<HResult> Forced(std::string_view name) {
  std::optional<std::int64_t> v = profile::Integer({"com", name});
  if (!v) return std::nullopt;
  // Going through 32 unsigned bits lets a profile give 0x80010106 as a positive number and still
  // yield the negative HResult.
  return static_cast<HResult>(static_cast<std::uint32_t>(*v));
}

}  // namespace

HResult CoInitializeEx(std::uint32_t) {
  HResult hr = Forced("initialize").value_or(t_initCount == 0 && !t_foreignInit ? 0 : kSFalse);
  if (hr == kRpcEChangedMode) t_foreignInit = true;
  // S_FALSE counts too, so it also needs a matching CoUninitialize.
  if (Succeeded(hr)) ++t_initCount;
  return hr;
}

HResult CoInitializeSecurity(std::uint32_t, std::uint32_t, std::uint32_t) {
  if (std::optional<HResult> forced = Forced("security")) return *forced;
  // The exchange is atomic, so only one of several racing threads gets 0.
  return g_securitySet.exchange(true) ? kRpcETooLate : 0;
}

void CoUninitialize() {
  ++t_uninitCalls;
  if (t_initCount > 0) --t_initCount;
}

bool ComInitializedOnThisThread() { return t_initCount > 0 || t_foreignInit; }
int ComInitCountOnThisThread() { return t_initCount; }
int ComUninitializeCallsOnThisThread() { return t_uninitCalls; }

}  // namespace winsim
