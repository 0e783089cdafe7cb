// The small WMI toolkit of the system information (connect, drain a query, read one property of
// Win32_ComputerSystem), the telemetry flag makers and the two computer-role facts. Nothing here
// logs; every failure reads as empty or "false". Each call takes its own COM initialisation and
// connection on the calling thread; results are used on that thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rezeze_types.h"
#include "winsim/machine/com_initializer.h"
#include "winsim/machine/wmi.h"

struct WmiServices {
  // Destroyed in reverse order: the services go before the COM initialisation.
  std::unique_ptr<ComInitializer> com;
  std::unique_ptr<winsim::wmi::Services> services;
};

using WmiObjectList = std::vector<std::shared_ptr<winsim::wmi::ClassObject>>;

std::optional<WmiServices> ConnectWmi(const std::wstring& ns);
// ExecQuery with WQL and forward-only | return-immediately; a failure gives no enumerator.
std::unique_ptr<winsim::wmi::Enumerator> RunWmiQuery(WmiServices& services, const std::wstring& query);
WmiObjectList CollectWmiObjects(winsim::wmi::Enumerator& enumerator);
std::wstring GetComputerSystemProperty(const std::wstring& name);

rezeze::TelemetryFlags MakeTelemetryFlag(const std::string& fieldName, const std::string& value);
rezeze::TelemetryFlags MakeBoolTelemetryFlag(const std::string& fieldName, bool value);

rezeze::TelemetryFlags GetHyperVHostFlag();
rezeze::TelemetryFlags GetRdsServerFlag();
