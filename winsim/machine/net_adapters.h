// The network adapters as GetAdaptersAddresses lists them. Live from getifaddrs and /sys/class/net
// (type 1 -> Ethernet 6, a "wireless" folder -> 802.11 71, loopback 24, anything else "other" 1;
// the DHCP flag is never set, Linux having no uniform source), or from the machine profile's
// "network": {"adapters": [{"name", "if_type", "mac": "00:1a:..", "dhcp", "addresses": ["10.0.0.2",
// "fe80::1"]}], "allocation_fails": bool, "query_error": n}. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIpAdapterDhcpEnabled = 0x4;
inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 23;

struct AdapterUnicastAddress {
  int family = 0;                 // kAfInet or kAfInet6
  std::uint8_t ipv4[4] = {};      // for kAfInet
  std::string text;               // as the profile or the system wrote it
};

struct AdapterAddresses {
  std::string adapterName;
  std::uint32_t ifType = kIfTypeOther;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> physicalAddress;
  std::vector<AdapterUnicastAddress> unicast;
};

// False when the profile says the adapter buffer cannot be allocated.
bool AdapterBufferAllocates();
// The adapters in list order, or a Win32 error ("query_error").
WinError GetAdaptersAddresses(std::vector<AdapterAddresses>* adapters);

}  // namespace winsim
