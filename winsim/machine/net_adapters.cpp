/*
 * Builds the adapter list from the profile or, where the profile has no adapter array, from the
 * running system; both paths share one MAC parser and one address parser, so their records have
 * the same form. GetAdaptersAddresses looks for a scripted error first, then for scripted
 * adapters, then asks the system. An empty adapter array still counts as an answer, which lets a
 * profile describe a machine without adapters.
 */
#include "winsim/machine/net_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <picojson.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "winsim/machine/profile_json.h"
#include "winsim/profile/profile.h"

namespace winsim {
namespace {

// Separators are skipped, not checked: "00:1a:2b" and "001a2b" both give the bytes 00 1A 2B. Text
// without hex digits gives an empty vector.
std::vector<std::uint8_t> ParseMac(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    // isxdigit is undefined for negative values, which a plain char above 0x7F may have, hence the
    // cast.
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
      if (++digits == 2) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        value = 0;
        digits = 0;
      }
    }
  }
  return bytes;
}

AdapterUnicastAddress ParseAddress(const std::string& text) {
  AdapterUnicastAddress a;
  a.text = text;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a.family = kAfInet;
    std::memcpy(a.ipv4, &v4, 4);
  } else {
    a.family = kAfInet6;
  }
  return a;
}

std::optional<std::vector<AdapterAddresses>> FromProfile() {
  std::optional<picojson::object> root = profile::LoadObject();
  if (!root) return std::nullopt;
  const auto* net = profile::MemberAs<picojson::object>(*root, "network");
  const auto* list = net ? profile::MemberAs<picojson::array>(*net, "adapters") : nullptr;
  if (!list) return std::nullopt;
  std::vector<AdapterAddresses> out;
  for (const picojson::value& v : *list) {
    // Entries and members of the wrong type are passed over and leave the defaults standing: an
    // "if_type" written as the string "6" stays kIfTypeOther.
    if (!v.is<picojson::object>()) continue;
    const auto& a = v.get<picojson::object>();
    AdapterAddresses adapter;
    auto get = [&](const char* name) -> const picojson::value* {
      auto it = a.find(name);
      return it == a.end() ? nullptr : &it->second;
    };
    if (auto* p = get("name"); p && p->is<std::string>()) adapter.adapterName = p->get<std::string>();
    if (auto* p = get("if_type"); p && p->is<double>()) adapter.ifType = static_cast<std::uint32_t>(p->get<double>());
    if (auto* p = get("mac"); p && p->is<std::string>()) adapter.physicalAddress = ParseMac(p->get<std::string>());
    if (auto* p = get("dhcp"); p && p->is<bool>() && p->get<bool>()) adapter.flags |= kIpAdapterDhcpEnabled;
    if (auto* p = get("addresses"); p && p->is<picojson::array>()) {
      for (const picojson::value& addr : p->get<picojson::array>()) {
        if (addr.is<std::string>()) adapter.unicast.push_back(ParseAddress(addr.get<std::string>()));
      }
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

std::string ReadLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// getifaddrs gives one entry per address, not per interface, so `index` maps each name to its
// place in `out` and gathers the addresses of one interface in one adapter.
std::vector<AdapterAddresses> Live() {
  std::vector<AdapterAddresses> out;
  std::map<std::string, std::size_t> index;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    std::string name = it->ifa_name ? it->ifa_name : "";
    // For a new name out.size() is the place the push_back below fills; for a known name emplace
    // changes nothing and returns the old place.
    auto [pos, added] = index.emplace(name, out.size());
    if (added) {
      AdapterAddresses adapter;
      adapter.adapterName = name;
      std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
      std::string type = ReadLine(sys / "type");
      if (it->ifa_flags & IFF_LOOPBACK) {
        adapter.ifType = kIfTypeLoopback;
      } else if (std::filesystem::exists(sys / "wireless")) {
        adapter.ifType = kIfTypeIeee80211;
      } else if (type == "1") {
        adapter.ifType = kIfTypeEthernet;
      }
      adapter.physicalAddress = ParseMac(ReadLine(sys / "address"));
      out.push_back(std::move(adapter));
    }
    // Looked up again for each entry, since a push_back may have moved the vector's elements.
    AdapterAddresses& adapter = out[pos->second];
    // An interface without an address is still listed, so this test has to come after the adapter
    // was added.
    if (it->ifa_addr == nullptr) continue;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, buffer, sizeof buffer);
      adapter.unicast.push_back(ParseAddress(buffer));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, buffer, sizeof buffer);
      adapter.unicast.push_back(ParseAddress(buffer));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

bool AdapterBufferAllocates() { return !profile::Boolean({"network", "allocation_fails"}).value_or(false); }

// On a scripted error `adapters` is left as it was.
WinError GetAdaptersAddresses(std::vector<AdapterAddresses>* adapters) {
  if (std::optional<std::int64_t> error = profile::Integer({"network", "query_error"})) {
    return static_cast<WinError>(*error);
  }
  if (std::optional<std::vector<AdapterAddresses>> scripted = FromProfile()) {
    *adapters = std::move(*scripted);
  } else {
    *adapters = Live();
  }
  return kErrorSuccess;
}

}  // namespace winsim
