// The appliance's backup policy text (getParamsJSON) as FetchBackupPolicy reads it: ParseJsonStringMap
// within its bounds, then the members the throttling reads. Checked: a text past the bound is
// refused; each limit read as a whole number is the number truncated toward zero and held to the
// 32-bit range, and 0 when the member is no number; the schedule type is the member's text or empty;
// nothing throws.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cycle/backup_policy.h"
#include "common/http/json_map.h"
#include "fuzz/support/fuzz_support.h"

namespace {

std::int32_t Held(double value) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  if (whole <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (whole >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(whole);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<picojson::object> policy = ParseJsonStringMap(text);
  if (!policy) return 0;
  FUZZ_CHECK(text.size() <= kJsonStringMapLimits.maxBytes, "a text past the bound was taken");
  (void)PolicyHasThrottling(*policy);
  for (const char* name : {"disk", "disk_full", "network"}) {
    const double value = PolicyGetDouble(name, *policy);
    const auto member = policy->find(name);
    if (member == policy->end() || !member->second.is<double>()) FUZZ_CHECK(value == 0.0, "a limit without its number");
    FUZZ_CHECK(PolicyGetInt(name, *policy) == Held(value), "a whole-number limit is not its number held to 32 bits");
  }
  const auto type = policy->find("backup_hours");
  const std::string expected =
      type != policy->end() && type->second.is<std::string>() ? type->second.get<std::string>() : std::string();
  FUZZ_CHECK(PolicyGetType(*policy) == expected, "the schedule type is not the member's text");
  return 0;
}
