// WMI as the agent uses it: a locator connects to a namespace, the services run a query text and an
// enumerator hands out class objects with typed properties. The data come from the machine profile:
//   "wmi": {"<namespace>": {"connect_error": hr, "proxy_error": hr,
//           "queries": {"<exact query text>": [objects] | {"error": hr} |
//                       {"objects": [..], "next_error_at": k, "slow": {"at": k, "delay_ms": ms}}}}}
// An object maps property names to values: a text is VT_BSTR, an integer VT_I4, a boolean VT_BOOL,
// null VT_NULL; "__get_error": hr makes every Get fail and "__names_error": hr makes GetNames fail.
// Namespaces compare ignoring case, query texts exactly. Without a profile entry, ROOT\CIMV2's
// "SELECT * FROM Win32_ComputerSystem" is answered from /sys/class/dmi/id. The locator needs COM on
// the calling thread. Objects are used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winsim/machine/com.h"

namespace winsim::wmi {

inline constexpr HResult kWbemSFalse = 1;
inline constexpr HResult kWbemSTimedOut = 0x40004;
inline constexpr HResult kWbemEFailed = static_cast<HResult>(0x80041001);
inline constexpr HResult kWbemENotFound = static_cast<HResult>(0x80041002);
inline constexpr HResult kWbemEInvalidNamespace = static_cast<HResult>(0x8004100E);
inline constexpr HResult kWbemEInvalidClass = static_cast<HResult>(0x80041010);
inline constexpr HResult kDispETypeMismatch = static_cast<HResult>(0x80020005);
inline constexpr std::uint32_t kWbemFlagForwardOnly = 0x20;
inline constexpr std::uint32_t kWbemFlagReturnImmediately = 0x10;

struct Variant {
  enum class Type { Empty, Null, Bstr, I4, Bool };
  Type type = Type::Empty;
  std::wstring text;
  std::int32_t i4 = 0;
  bool boolean = false;
};

// VariantChangeType to VT_BSTR with VARIANT_ALPHABOOL: numbers in decimal, booleans "True"/"False",
// empty as ""; null cannot be converted (DISP_E_TYPEMISMATCH).
HResult ChangeTypeToText(const Variant& value, std::wstring* text);

class ClassObject {
 public:
  virtual ~ClassObject() = default;
  // The non-system property names.
  virtual HResult GetNames(std::vector<std::wstring>* names) const = 0;
  virtual HResult Get(const std::wstring& name, Variant* value) const = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // One object: S_OK with an object, WBEM_S_FALSE with none at the end, WBEM_S_TIMEDOUT when the
  // object did not come within `timeout` (an object may still be handed back), or a failure.
  virtual HResult Next(std::chrono::milliseconds timeout, std::shared_ptr<ClassObject>* object) = 0;
};

class Services {
 public:
  virtual ~Services() = default;
  virtual HResult SetProxyBlanket() = 0;
  virtual HResult ExecQuery(const std::wstring& language, const std::wstring& query, std::uint32_t flags,
                            std::unique_ptr<Enumerator>* enumerator) = 0;
};

class Locator {
 public:
  virtual ~Locator() = default;
  virtual HResult ConnectServer(const std::wstring& ns, std::unique_ptr<Services>* services) = 0;
};

// CoCreateInstance(CLSID_WbemLocator): CO_E_NOTINITIALIZED without COM on the thread; the profile's
// "wmi_locator_error" forces a failure.
HResult CreateLocator(std::unique_ptr<Locator>* locator);

}  // namespace winsim::wmi
