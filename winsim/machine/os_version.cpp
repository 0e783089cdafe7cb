/*
 * Fills the Windows version answers from the profile's "os" member, field by field, with fixed
 * values for absent fields; the host system is not consulted.
 */
#include "winsim/machine/os_version.h"

#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

std::uint32_t Number(std::string_view name, std::uint32_t fallback) {
  std::optional<std::int64_t> v = profile::Integer({"os", name});
  return v ? static_cast<std::uint32_t>(*v) : fallback;
}

}  // namespace

bool GetVersionEx(OsVersionInfoEx* info, WinError* lastError) {
  if (profile::Boolean({"os", "fails"}).value_or(false)) {
    if (lastError) *lastError = kErrorInvalidParameter;
    return false;
  }
  const bool described = profile::Has({"os"});
  OsVersionInfoEx out;
  out.majorVersion = Number("major", 10);
  out.minorVersion = Number("minor", 0);
  // The default build belongs only to a machine the profile does not describe. A profile with just
  // "major": 6 reports 6.0 build 0, not 6.0 build 19045.
  out.buildNumber = Number("build", described ? 0 : 19045);
  std::wstring csd = Utf8ToWide(profile::Text({"os", "csd"}).value_or(""));
  if (csd.size() > 127) csd.resize(127);
  out.csdVersion = csd;
  out.servicePackMajor = static_cast<std::uint16_t>(Number("sp_major", 0));
  out.servicePackMinor = static_cast<std::uint16_t>(Number("sp_minor", 0));
  out.suiteMask = static_cast<std::uint16_t>(Number("suite_mask", 0x100));
  out.productType = static_cast<std::uint8_t>(Number("product_type", kVerNtWorkstation));
  *info = out;
  return true;
}

// The version arguments do not influence the answer. Without an "os" member the function exists
// and gives 48; with one, the profile must name the product type itself.
std::optional<std::uint32_t> GetProductInfo(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (!profile::Has({"os"})) return 48;
  std::optional<std::int64_t> type = profile::Integer({"os", "product_info"});
  if (!type) return std::nullopt;
  return static_cast<std::uint32_t>(*type);
}

int GetSystemMetricsServerR2() {
  return profile::Boolean({"os", "server_r2"}).value_or(false) ? 1 : 0;
}

}  // namespace winsim
