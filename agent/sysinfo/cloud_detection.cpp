/*
 * Classifies the machine from local evidence first and goes to the network only when that evidence
 * leaves Azure possible. GetVmType applies its checks in a fixed order: WMI model, registry, BIOS
 * text, then either an HTTP probe or the CPUID vendor text. The telemetry path is separate: it
 * fetches the metadata service's version list, puts the last version into a second request and
 * turns text fields of that answer into flags. Both paths share the request headers and the two
 * atomic waits.
 */
#include "agent/sysinfo/cloud_detection.h"

#include <picojson.h>

#include <atomic>
#include <cctype>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <sstream>
#include <string_view>

#include "agent/sysinfo/wmi_facts.h"
#include "common/http/http_requestor.h"
#include "common/logging/log_manager.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "winsim/json/json_parse.h"
#include "winsim/machine/cpuid.h"
#include "winsim/machine/system_facts.h"

namespace {

// The instance metadata document is a few KiB; its version list far less.
constexpr winsim::json::Limits kMetadataLimits{.maxBytes = 1024 * 1024};

// Both waits are in seconds. A request loads its wait once as it starts, so a change affects later
// requests only.
std::atomic<unsigned> g_probeSeconds{180};
std::atomic<unsigned> g_requestSeconds{60};

// Sent, in this order, with every metadata request.
const HttpHeaders& MetadataRequestHeaders() {
  // The Azure metadata service refuses requests without "Metadata: true". "Connection: close" fits
  // the use of one requestor per request.
  static const HttpHeaders headers = {
      {"Accept", "*/*"}, {"Content-Type", "application/json"}, {"Connection", "close"}, {"Metadata", "true"}};
  return headers;
}

HttpRequest MetadataRequest() {
  HttpRequest request;
  request.method = "GET";
  request.version = "HTTP/1.1";
  request.headers = MetadataRequestHeaders();
  return request;
}

std::string MetadataUrl(const std::string& relativePath) {
  return winsim::MetadataServiceBaseUrl() + "/metadata/" + relativePath;
}

// `text` as a query value: unreserved characters as they are, every other byte as %XX. The version
// comes from the service's answer, so its blanks, line breaks and '&' or '#' must not reach the
// request line as such.
std::string QueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned byte keeps isalnum defined and the table index non-negative for bytes above
    // 0x7F: 0xE9 gives indexes 14 and 9, hence "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::optional<rezeze::TelemetryFlags> MakeJsonTextTelemetryFlag(const picojson::object& object,
                                                                const std::string& objectName, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->second.is<std::string>()) return std::nullopt;
  return MakeTelemetryFlag(objectName + "." + key, it->second.get<std::string>());
}

}  // namespace

void SetMetadataTimeoutsForTesting(unsigned probeSeconds, unsigned requestSeconds) {
  g_probeSeconds = probeSeconds;
  g_requestSeconds = requestSeconds;
}

const std::map<std::string, std::string>& HypervisorVendorTable() {
  // Keys must equal the CPUID text up to its first zero byte. "KVMKVMKVM" has nine characters
  // because zeros fill the rest, while "prl hyperv  " needs its two trailing blanks to reach
  // twelve.
  static const std::map<std::string, std::string> table = {
      {"KVMKVMKVM", "KVM"},          {"VMwareVMware", "VMware"},        {"XenVMMXenVMM", "Xen"},
      {"prl hyperv  ", "Parallels"}, {"VBoxVBoxVBox", "VirtualBox"}};
  return table;
}

bool IsVirtualModel() {
  // The match is case-sensitive, and a model with neither word ends GetVmType with "" before any
  // other check runs.
  const std::wstring model = GetComputerSystemProperty(L"Model");
  return model.find(L"Virtual") != std::wstring::npos || model.find(L"VMware") != std::wstring::npos;
}

bool IsAwsInstance() { return !ReadRegistryString(L"SOFTWARE\\Amazon\\MachineImage", L"AMIVersion").empty(); }

bool HasVirtualBios() {
  return ReadRegistryString(L"HARDWARE\\DESCRIPTION\\System", L"SystemBiosVersion").find(L"VRTUAL") !=
         std::wstring::npos;
}

// Only the status counts, so the body is left unread. No requestor, no response and any status but
// 200 all mean false; a Hyper-V guest outside Azure may spend the whole probe wait here.
bool IsAzureInstance() {
  boost::asio::io_context io;
  std::unique_ptr<HTTPRequestor> requestor = HTTPRequestor::Create(MetadataUrl("versions"), io);
  if (!requestor) return false;
  std::optional<HttpResponse> response = requestor->Perform(MetadataRequest(), g_probeSeconds.load());
  return response && response->statusCode == 200;
}

std::string GetHypervisorName() {
  const winsim::CpuidRegisters regs = winsim::CpuidHypervisorLeaf();
  // CPUID spreads the vendor text over EBX, ECX and EDX in that order. The thirteenth byte stays
  // zero and ends the string when all twelve are used.
  char vendor[13] = {};
  std::memcpy(vendor, &regs.ebx, 4);
  std::memcpy(vendor + 4, &regs.ecx, 4);
  std::memcpy(vendor + 8, &regs.edx, 4);
  auto it = HypervisorVendorTable().find(std::string(vendor));
  if (it != HypervisorVendorTable().end()) return it->second;
  const std::wstring manufacturer = GetComputerSystemProperty(L"Manufacturer");
  if (manufacturer.find(L"QEMU") != std::wstring::npos) return "KVM";
  return WideToUtf8(manufacturer);
}

std::string GetVmType() {
  if (!IsVirtualModel()) return "";
  if (IsAwsInstance()) return "AWS";
  // Azure guests show the same BIOS text as other Hyper-V guests, so the probe decides between
  // them. Without that text no request is sent.
  if (HasVirtualBios()) return IsAzureInstance() ? std::string(CloudKindName) : "Hyper-V";
  return GetHypervisorName();
}

// The path is appended to the URL as it stands, so the caller must encode query values first. An
// empty body with status 200 is a success and gives an empty string, not nullopt.
std::optional<std::string> GetAzureMetadata(const std::string& relativePath) {
  // Declared before the requestor, which works on it by reference, so that it is destroyed after
  // the requestor.
  boost::asio::io_context io;
  std::unique_ptr<HTTPRequestor> requestor = HTTPRequestor::Create(MetadataUrl(relativePath), io);
  if (!requestor) return std::nullopt;
  std::optional<HttpResponse> response = requestor->Perform(MetadataRequest(), g_requestSeconds.load());
  if (!response || response->statusCode != 200) return std::nullopt;
  std::ostringstream body;
  if (!requestor->ReadBody(body)) return std::nullopt;
  return body.str();
}

std::optional<std::string> GetLatestAzureApiVersion() {
  std::optional<std::string> body = GetAzureMetadata("versions");
  if (!body) return std::nullopt;
  CLogManager& log = CLogManager::GetInstance();
  picojson::value document;
  if (!winsim::json::Parse(*body, document, kMetadataLimits).empty() || !document.is<picojson::object>()) {
    log.LogError(kLogToFile, L"Cannot parse azure metadata json: %S.\r\n", voduzo::EscapeOutsideText(*body));
    return std::nullopt;
  }
  const picojson::object& object = document.get<picojson::object>();
  auto versions = object.find("apiVersions");
  if (versions == object.end() || !versions->second.is<picojson::array>()) {
    log.LogError(kLogToFile, L"Unexpected azure metadata json: %S.\r\n", voduzo::EscapeOutsideText(*body));
    return std::nullopt;
  }
  const picojson::array& list = versions->second.get<picojson::array>();
  if (list.empty()) {
    log.LogError(kLogToFile, L"Empty versions azure for json: %S.\r\n", voduzo::EscapeOutsideText(*body));
    return std::nullopt;
  }
  // The list is not sorted: the last element counts as the latest, which relies on the service
  // listing versions in ascending order. With ["a","b"] the result is "b"; an element that is no
  // string is returned as its JSON text, so 7 becomes "7".
  const picojson::value& last = list.back();
  return last.is<std::string>() ? last.get<std::string>() : last.serialize();
}

std::vector<rezeze::TelemetryFlags> GetAzureTelemetryFlags() {
  std::vector<rezeze::TelemetryFlags> flags;
  std::optional<std::string> version = GetLatestAzureApiVersion();
  if (!version) return flags;
  std::optional<std::string> body = GetAzureMetadata("instance?api-version=" + QueryValue(*version));
  if (!body) return flags;
  picojson::value document;
  if (!winsim::json::Parse(*body, document, kMetadataLimits).empty() || !document.is<picojson::object>()) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot parse azure metadata json.\r\n");
    return flags;
  }
  const picojson::object& object = document.get<picojson::object>();
  auto compute = object.find("compute");
  if (compute == object.end() || !compute->second.is<picojson::object>()) return flags;
  // Flags keep this key order and are named like "compute.zone". A key that is absent or not a
  // string is skipped without affecting the others.
  for (const char* key : {"location", "zone", "physicalZone"}) {
    if (auto flag = MakeJsonTextTelemetryFlag(compute->second.get<picojson::object>(), "compute", key)) {
      flags.push_back(*flag);
    }
  }
  return flags;
}
