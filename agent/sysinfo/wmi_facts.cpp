/*
 * Answers questions about the computer through WMI, each along the same path: initialise COM,
 * connect to a namespace, start a query, drain it into a list and read a property. The connection
 * holds the COM initialisation, so it must outlive the enumerator and the objects; the fact
 * functions declare it before them, and it is therefore destroyed after them.
 */
#include "agent/sysinfo/wmi_facts.h"

#include "agent/platform/wmi_timeouts.h"

std::optional<WmiServices> ConnectWmi(const std::wstring& ns) {
  WmiServices result;
  // COM comes first because the locator cannot be created without it. It already sits in the
  // result, so each early return below releases it again.
  result.com = std::make_unique<ComInitializer>();
  if (!result.com->succeeded()) return std::nullopt;
  std::unique_ptr<winsim::wmi::Locator> locator;
  if (!winsim::Succeeded(winsim::wmi::CreateLocator(&locator))) return std::nullopt;
  if (!winsim::Succeeded(locator->ConnectServer(ns, &result.services))) return std::nullopt;
  // Sets the security of the proxy before the first query goes through it.
  if (!winsim::Succeeded(result.services->SetProxyBlanket())) return std::nullopt;
  return result;
}

std::unique_ptr<winsim::wmi::Enumerator> RunWmiQuery(WmiServices& services, const std::wstring& query) {
  std::unique_ptr<winsim::wmi::Enumerator> enumerator;
  // Forward-only means the result can be walked once. Return-immediately means that ExecQuery may
  // succeed and an error of the query shows up only in Next.
  const std::uint32_t flags = winsim::wmi::kWbemFlagForwardOnly | winsim::wmi::kWbemFlagReturnImmediately;
  if (!winsim::Succeeded(services.services->ExecQuery(L"WQL", query, flags, &enumerator))) return nullptr;
  return enumerator;
}

// Returns what arrived before the end, an error or a time-out. The caller cannot tell a cut list
// from a complete one. The time-out applies to each Next call, so a long result may take several
// times that period.
WmiObjectList CollectWmiObjects(winsim::wmi::Enumerator& enumerator) {
  WmiObjectList objects;
  for (;;) {
    std::shared_ptr<winsim::wmi::ClassObject> object;
    const winsim::HResult hr = enumerator.Next(WmiNextTimeout(), &object);
    // A time-out is a success code and needs its own test. The normal end of the list is also no
    // failure and is recognised by the missing object.
    if (!winsim::Succeeded(hr) || hr == winsim::wmi::kWbemSTimedOut || !object) break;
    objects.push_back(std::move(object));
  }
  return objects;
}

std::wstring GetComputerSystemProperty(const std::wstring& name) {
  std::optional<WmiServices> wmi = ConnectWmi(L"ROOT\\CIMV2");
  if (!wmi) return L"";
  std::unique_ptr<winsim::wmi::Enumerator> enumerator = RunWmiQuery(*wmi, L"SELECT * FROM Win32_ComputerSystem");
  if (!enumerator) return L"";
  for (const auto& object : CollectWmiObjects(*enumerator)) {
    winsim::wmi::Variant value;
    // A failed read gives up at once, whereas a value that is empty or no text lets the next
    // object have its turn.
    if (!winsim::Succeeded(object->Get(name, &value))) return L"";
    if (value.type == winsim::wmi::Variant::Type::Bstr && !value.text.empty()) return value.text;
  }
  return L"";
}

rezeze::TelemetryFlags MakeTelemetryFlag(const std::string& fieldName, const std::string& value) {
  rezeze::TelemetryFlags flag;
  flag.fieldName = fieldName;
  flag.value = value;
  flag.dataType = rezeze::TelemetryDataType::STRING;
  return flag;
}

rezeze::TelemetryFlags MakeBoolTelemetryFlag(const std::string& fieldName, bool value) {
  rezeze::TelemetryFlags flag = MakeTelemetryFlag(fieldName, value ? "true" : "false");
  // The general maker has marked the flag as STRING, so the type is corrected while the value
  // stays the text "true" or "false".
  flag.dataType = rezeze::TelemetryDataType::BOOLEAN;
  return flag;
}

rezeze::TelemetryFlags GetHyperVHostFlag() {
  // Starting at "false" makes each early return below a valid answer.
  rezeze::TelemetryFlags flag = MakeBoolTelemetryFlag("isHyperVHost", false);
  std::optional<WmiServices> wmi = ConnectWmi(L"ROOT\\CIMV2");
  if (!wmi) return flag;
  auto enumerator =
      RunWmiQuery(*wmi, L"SELECT * FROM Win32_OptionalFeature WHERE Name LIKE '%Microsoft-Hyper-V-Management%'");
  if (!enumerator) return flag;
  for (const auto& object : CollectWmiObjects(*enumerator)) {
    winsim::wmi::Variant value;
    // Leaves the loop but keeps a "true" found earlier. No object sets the flag back, so states 2,
    // 1, 2 give "true".
    if (!winsim::Succeeded(object->Get(L"InstallState", &value))) break;
    if (value.type == winsim::wmi::Variant::Type::I4 && value.i4 == 1) flag.value = "true";
  }
  return flag;
}

rezeze::TelemetryFlags GetRdsServerFlag() {
  rezeze::TelemetryFlags flag = MakeBoolTelemetryFlag("isRDPServer", false);
  std::optional<WmiServices> wmi = ConnectWmi(L"ROOT\\CIMV2");
  if (!wmi) return flag;
  auto enumerator = RunWmiQuery(*wmi, L"SELECT * FROM Win32_ServerFeature WHERE Name = 'Remote Desktop Services'");
  if (!enumerator) return flag;
  // Existence is the whole answer; a time-out before the first object therefore reads as "false".
  if (!CollectWmiObjects(*enumerator).empty()) flag.value = "true";
  return flag;
}
