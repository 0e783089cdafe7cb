/*
 * Gathers facts about the running Windows into maps with shared lower-case keys and merges them so
 * that, for each key, the first source with a non-empty text wins. DetectOsVersion drives this:
 * the version query must succeed, while a failing WMI source just contributes an empty map. The
 * order of the sources depends on whether WMI names Windows 11. The edition and name lookups
 * answer unknown numbers with the empty text, which lets the merge or OsDisplayName fall back to
 * another source. OsDisplayName then builds one label from the merged fields.
 */
#include "agent/platform/os_identity.h"

#include <cwctype>
#include <set>
#include <sstream>

#include "agent/platform/wmi_timeouts.h"
#include "common/logging/log_manager.h"
#include "common/registry/registry_access.h"
#include "winsim/machine/com.h"
#include "winsim/machine/wmi.h"

namespace {

const wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const wchar_t kCimv2[] = L"root\\cimv2";

// A missing key reads the same as a key with an empty value, so callers need to test only for
// emptiness.
std::wstring Field(const OsIdentity& identity, const wchar_t* key) {
  auto it = identity.fields.find(key);
  return it == identity.fields.end() ? std::wstring() : it->second;
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty: an empty text is found at every position and the loop
// would not end.
void ReplaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with) {
  std::wstring::size_type at = 0;
  while ((at = text.find(what, at)) != std::wstring::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

// GetNames failures of the operating-system query propagate as an HRESULT.
struct NamesError {
  winsim::HResult hr;
};

// The WMI connection of the operating-system query: the locator and the services of root\cimv2,
// released in that order when the connection ends. Used on the thread that made it.
class WmiConnection {
 public:
  WmiConnection() = default;
  WmiConnection(const WmiConnection&) = delete;
  WmiConnection& operator=(const WmiConnection&) = delete;
  ~WmiConnection() {
    // Reset by hand because the members would otherwise be destroyed in reverse order of
    // declaration, services first.
    locator_.reset();
    services_.reset();
  }

  // Creates the locator, connects to root\cimv2 and sets the proxy blanket; false (logged) when a
  // step fails, leaving no connection.
  bool Connect();
  // Runs the operating-system query and reads every object's properties into map[lower-cased name];
  // empty (logged) when the query fails. Throws NamesError when an object's names cannot be read.
  OsFieldMap QueryOperatingSystem();

 private:
  std::unique_ptr<winsim::wmi::Locator> locator_;
  std::unique_ptr<winsim::wmi::Services> services_;
};

bool WmiConnection::Connect() {
  CLogManager& log = CLogManager::GetInstance();
  winsim::HResult hr = winsim::wmi::CreateLocator(&locator_);
  if (!winsim::Succeeded(hr)) {
    log.LogError(kLogToFile, L"Could not create a WbemLocator object. CoCreateInstance failed with HRESULT=0x%08x.\r\n", hr);
    locator_.reset();
    return false;
  }
  hr = locator_->ConnectServer(kCimv2, &services_);
  if (!winsim::Succeeded(hr)) {
    log.LogError(kLogToFile, L"Could not connect to a %ls services object. ConnectServer failed with HRESULT=0x%08x.\n",
                 kCimv2, hr);
    services_.reset();
    return false;
  }
  // The blanket sets the security that calls on the services proxy carry, so it has to come before
  // ExecQuery.
  hr = services_->SetProxyBlanket();
  if (!winsim::Succeeded(hr)) {
    log.LogError(kLogToFile,
                 L"Could not set security on %ls services object. CoSetProxyBlanket failed with HRESULT=0x%08x.\r\n",
                 kCimv2, hr);
    services_.reset();
    return false;
  }
  return true;
}

// Needs a Connect that returned true, since services_ is used unchecked. A single property that
// cannot be read is left out, whereas unreadable names discard the whole map through the
// exception. If several objects come back, later ones overwrite equal keys.
OsFieldMap WmiConnection::QueryOperatingSystem() {
  std::unique_ptr<winsim::wmi::Enumerator> enumerator;
  winsim::HResult hr = services_->ExecQuery(L"WQL", kOsWmiQuery, winsim::wmi::kWbemFlagForwardOnly, &enumerator);
  if (!winsim::Succeeded(hr) || !enumerator) {
    CLogManager::GetInstance().LogError(
        kLogToFile, L"Could not execute query \"%ls\" on services object. ExecQuery failed with HRESULT=0x%08x.\r\n",
        kOsWmiQuery, hr);
    return {};
  }
  OsFieldMap map;
  for (;;) {
    std::shared_ptr<winsim::wmi::ClassObject> object;
    hr = enumerator->Next(WmiNextTimeout(), &object);
    // A timeout is a success code in WMI, so it needs its own test, and a missing object ends the
    // results too. Whatever was read before the break is still returned.
    if (!winsim::Succeeded(hr) || hr == winsim::wmi::kWbemSTimedOut || !object) break;
    std::vector<std::wstring> names;
    winsim::HResult namesHr = object->GetNames(&names);
    if (!winsim::Succeeded(namesHr)) throw NamesError{namesHr};
    for (const std::wstring& name : names) {
      std::wstring lower = name;
      // Lower case makes the WMI names meet the keys of the other maps and the lookups below:
      // OperatingSystemSKU is found as "operatingsystemsku".
      for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
      winsim::wmi::Variant value;
      std::wstring text;
      if (!winsim::Succeeded(object->Get(name, &value))) continue;
      if (!winsim::Succeeded(winsim::wmi::ChangeTypeToText(value, &text))) continue;
      map[lower] = text;
    }
  }
  return map;
}

}  // namespace

// Serves both GetProductInfo's result and WMI's OperatingSystemSKU, which share one numbering: 48
// gives "Professional". A number outside the table gives the empty text, which callers treat as no
// edition.
std::wstring EditionNameFromProductType(std::uint32_t productType) {
  switch (productType) {
    case 1: return L"Ultimate";
    case 2: return L"Home Basic";
    case 3: return L"Home Premium";
    case 4: return L"Enterprise";
    case 6: return L"Business";
    case 7: return L"Standard";
    case 8: return L"Datacenter";
    case 9: return L"Small Business Server";
    case 10: return L"Enterprise";
    case 11: return L"Starter";
    case 12: return L"Datacenter Core";
    case 13: return L"Standard Core";
    case 14: return L"Enterprise Core";
    case 15: return L"Enterprise for Itanium-based Systems";
    case 17: return L"Web Server";
    case 18: return L"Cluster Server";
    case 25: return L"Small Business Server Premium";
    case 48: return L"Professional";
    default: return L"";
  }
}

// Any product type other than workstation, domain controllers included, gets a server name.
// serverR2 matters only for 5.2, where both releases carry the same version number. A version 10
// workstation reads "Windows 10" whatever its build, so Windows 11 has to be recognised elsewhere.
std::wstring OsNameFromVersion(const winsim::OsVersionInfoEx& v, bool serverR2) {
  const std::uint32_t major = v.majorVersion, minor = v.minorVersion;
  if (v.productType == winsim::kVerNtWorkstation) {
    if (major == 5 && minor == 0) return L"Windows 2000";
    if (major == 5 && minor == 1) return L"Windows XP";
    if (major == 5 && minor == 2) return L"Windows XP Professional x64 Edition";
    if (major == 6 && minor == 0) return L"Windows Vista";
    if (major == 6 && minor == 1) return L"Windows 7";
    if (major == 6 && minor == 2) return L"Windows 8";
    if (major == 6 && minor == 3) return L"Windows 8.1";
    if (major == 10) return L"Windows 10";
    return L"";
  }
  if (major == 5 && minor == 2) {
    // Home Server also reports 5.2, so the suite bit must be tested before the Server 2003 names.
    if (v.suiteMask & winsim::kVerSuiteWhServer) return L"Windows Home Server";
    return serverR2 ? L"Windows Server 2003 R2" : L"Windows Server 2003";
  }
  if (major == 6 && minor == 0) return L"Windows Server 2008";
  if (major == 6 && minor == 1) return L"Windows Server 2008 R2";
  if (major == 6 && minor == 2) return L"Windows Server 2012";
  if (major == 6 && minor == 3) return L"Windows Server 2012 R2";
  if (major == 10) {
    // These releases share version 10 and differ by build. The limits are inclusive and must stay
    // in ascending order: 17763 fails the first test, passes the second and gives 2019.
    if (v.buildNumber <= 14393) return L"Windows Server 2016";
    if (v.buildNumber <= 17763) return L"Windows Server 2019";
    return L"Windows Server 2022";
  }
  return L"";
}

// Takes the codes of CPlatformInfo::nativeArchitecture; x64 (2) and unknown (0) both read
// "64-bit".
std::wstring ArchitectureText(std::uint32_t architecture) {
  switch (architecture) {
    case 1: return L"32-bit";
    case 3: return L"arm64";
    default: return L"64-bit";
  }
}

// Cuts before each capital A to Z and joins the pieces with single spaces: "ServerStandard"
// becomes "Server Standard", and "EnterpriseSN" becomes "Enterprise S N". The scan starts at index
// 1 so that a leading capital makes no empty piece.
std::wstring SpaceOutEditionId(const std::wstring& editionId) {
  std::vector<std::wstring> pieces;
  std::wstring::size_type start = 0;
  for (std::wstring::size_type i = 1; i < editionId.size(); ++i) {
    if (editionId[i] >= L'A' && editionId[i] <= L'Z') {
      pieces.push_back(editionId.substr(start, i - start));
      start = i;
    }
  }
  if (!editionId.empty()) pieces.push_back(editionId.substr(start));
  std::wstring out;
  for (const std::wstring& p : pieces) out += (out.empty() ? L"" : L" ") + p;
  return out;
}

// The keys must equal those of the other two maps, or the merge cannot pair them. The release id
// has no second source, as the WMI query does not select it.
OsFieldMap ReadOsRegistryFields() {
  OsFieldMap map;
  map[L"name"] = ReadRegistryValueText(kCurrentVersionKey, L"ProductName", L"");
  map[L"edition"] = SpaceOutEditionId(ReadRegistryValueText(kCurrentVersionKey, L"EditionId", L""));
  map[L"csdversion"] = ReadRegistryValueText(kCurrentVersionKey, L"CSDVersion", L"");
  map[L"buildnumber"] = ReadRegistryValueText(kCurrentVersionKey, L"CurrentBuildNumber", L"");
  map[L"releaseid"] = ReadRegistryValueText(kCurrentVersionKey, L"ReleaseId", L"");
  return map;
}

OsFieldMap QueryOsWmiFields() {
  const winsim::HResult init = winsim::CoInitializeEx(winsim::kCoinitMultithreaded);
  // The changed-mode error means the thread already runs COM under another threading model, so COM
  // is usable and the query can go on.
  if (!winsim::Succeeded(init) && init != winsim::kRpcEChangedMode) {
    CLogManager::GetInstance().LogError(kLogToFile, L"CoInitializeEx() failed with HRESULT=0x%08x.\r\n", init);
    return {};
  }
  // The thread keeps this COM initialisation for the life of the process.
  WmiConnection connection;
  if (!connection.Connect()) return {};
  OsFieldMap map = connection.QueryOperatingSystem();
  // An empty map must stay empty; the lookup by operator[] below would otherwise add a blank name
  // to it.
  if (!map.empty()) {
    std::wstring& name = map[L"name"];
    // WMI's Name appends the Windows folder and the partition after '|'. Without a '|', find
    // returns npos and substr keeps the whole text.
    name = name.substr(0, name.find(L'|'));
    auto sku = map.find(L"operatingsystemsku");
    if (sku != map.end() && !sku->second.empty()) {
      try {
        map[L"edition"] = EditionNameFromProductType(static_cast<std::uint32_t>(std::stoul(sku->second)));
      } catch (const std::exception&) {
        // A number that stoul rejects or cannot hold counts as no edition, so the merge can use
        // the registry's.
        map[L"edition"] = L"";
      }
    }
  }
  return map;
}

std::wstring ProductEditionName(const winsim::OsVersionInfoEx& v) {
  const std::optional<std::uint32_t> product =
      winsim::GetProductInfo(v.majorVersion, v.minorVersion, v.servicePackMajor, v.servicePackMinor);
  // 0 is not in the edition table, so a failed query ends as the empty text.
  return EditionNameFromProductType(product.value_or(0));
}

std::wstring FormatOsVersionText(const winsim::OsVersionInfoEx& v) {
  return std::to_wstring(v.majorVersion) + L"." + std::to_wstring(v.minorVersion) + L"." + std::to_wstring(v.buildNumber);
}

// The edition goes under its own key, "edition_a", so it never competes with the registry's or
// WMI's "edition" in the merge; OsDisplayName prefers it when it is not empty.
OsFieldMap MakeOsVersionFields(const winsim::OsVersionInfoEx& v, bool serverR2) {
  OsFieldMap map;
  map[L"name"] = OsNameFromVersion(v, serverR2);
  map[L"edition_a"] = ProductEditionName(v);
  map[L"csdversion"] = v.csdVersion.substr(0, v.csdVersion.find(L'\0'));
  map[L"buildnumber"] = std::to_wstring(v.buildNumber);
  map[L"version"] = FormatOsVersionText(v);
  map[L"servicepackmajorversion"] = std::to_wstring(v.servicePackMajor);
  map[L"servicepackminorversion"] = std::to_wstring(v.servicePackMinor);
  return map;
}

// Earlier maps take precedence. If the first has csdversion "" and the second "Service Pack 1",
// the blank is erased and the second text is taken. Blanks from the last map remain, which Field's
// callers cannot tell from missing keys.
OsFieldMap MergeOsFields(const std::vector<OsFieldMap>& maps) {
  if (maps.empty()) return {};
  OsFieldMap result = maps.front();
  for (std::size_t i = 1; i < maps.size(); ++i) {
    // Must run before the insertion, because insert leaves an existing key alone and a blank would
    // block the later source.
    std::erase_if(result, [](const auto& entry) { return entry.second.empty(); });
    for (const auto& entry : maps[i]) result.insert(entry);
  }
  return result;
}

// Only a failed version query yields no identity. Registry values default to empty texts and WMI
// failures leave an empty map, so neither stops the detection.
std::optional<OsIdentity> DetectOsVersion() {
  CLogManager& log = CLogManager::GetInstance();
  winsim::OsVersionInfoEx version;
  winsim::WinError error = 0;
  if (!winsim::GetVersionEx(&version, &error)) {
    log.LogError(kLogToFile, L"Cannot get os version err=0x%08x.\r\n", error);
    log.LogError(kLogToFile, L"Cannot get os version\r\n");
    return std::nullopt;
  }
  const bool serverR2 = winsim::GetSystemMetricsServerR2() > 0;
  OsFieldMap registry = ReadOsRegistryFields();
  OsFieldMap wmi;
  try {
    wmi = QueryOsWmiFields();
  } catch (const NamesError& e) {
    // The names array of an object could not be read: that source is left out.
    log.LogError(kLogToFile, L"Could not read the property names of %ls objects (HRESULT=0x%08x).\r\n",
                 L"Win32_OperatingSystem", e.hr);
    wmi.clear();
  }
  OsFieldMap fromVersion = MakeOsVersionFields(version, serverR2);
  auto name = wmi.find(L"name");
  // On Windows 11 the registry's ProductName still says "Windows 10", and so does
  // OsNameFromVersion. WMI therefore has to come first there, with the registry last.
  const bool windows11 = name != wmi.end() && name->second.find(L"Windows 11") != std::wstring::npos;
  OsIdentity identity;
  identity.fields = windows11 ? MergeOsFields({wmi, fromVersion, registry}) : MergeOsFields({registry, wmi, fromVersion});
  // Computed from the raw version and the R2 flag, so the merged texts have no influence on it.
  identity.versionCode = ComputeOsVersionCode(version, serverR2);
  identity.isWorkstation = version.productType == winsim::kVerNtWorkstation;
  return identity;
}

std::wstring OsName(const OsIdentity& identity) { return Field(identity, L"name"); }
std::wstring OsCsdVersion(const OsIdentity& identity) { return Field(identity, L"csdversion"); }
std::wstring OsVersionText(const OsIdentity& identity) { return Field(identity, L"version"); }

// With the name "Windows 10 Pro", edition_a "Professional", release "2009", architecture 2 and
// keepMicrosoft false, the joined text has "Professional" shortened to "Pro", then the repeated
// "Pro" dropped, giving "Windows 10 Pro (version 2009) - 64-bit". Without a release id the build
// number is shown instead, as "(build 7601)".
std::wstring OsDisplayName(const OsIdentity& identity, bool keepMicrosoft, std::uint32_t architecture) {
  const std::wstring editionA = Field(identity, L"edition_a");
  const std::wstring release = Field(identity, L"releaseid");
  const std::vector<std::wstring> pieces = {
      keepMicrosoft ? L"Microsoft" : L"",
      Field(identity, L"name"),
      editionA.empty() ? Field(identity, L"edition") : editionA,
      L"",
      release.empty() ? L"(build" : L"(version",
      (release.empty() ? Field(identity, L"buildnumber") : release) + L")",
      L"-",
      ArchitectureText(architecture)};
  std::wstring text;
  for (std::size_t i = 0; i < pieces.size(); ++i) text += (i ? L" " : L"") + pieces[i];
  ReplaceAll(text, L" Professional ", L" Pro ");
  for (const wchar_t* removed : {L"(TM)", L"(R)", L"Edition", L"x64", L"Hyper "}) ReplaceAll(text, removed, L"");
  if (!keepMicrosoft) ReplaceAll(text, L"Microsoft", L"");
  std::wistringstream words(text);
  std::vector<std::wstring> kept;
  std::set<std::wstring> seen;
  // Keeps the first occurrence of each word, comparing case: "Windows Server 2016" with the
  // edition "Server Standard" loses the second "Server". Splitting on whitespace also absorbs the
  // extra spaces left by empty pieces and removed words.
  for (std::wstring word; words >> word;) {
    if (seen.insert(word).second) kept.push_back(word);
  }
  std::wstring out;
  for (const std::wstring& w : kept) out += (out.empty() ? L"" : L" ") + w;
  return out;
}
