// Virtual machine type of the protected machine ("" physical, "AWS", "Azure", "Hyper-V", a
// hypervisor name, "KVM" or the manufacturer) and, on Azure, the instance's location flags from the
// instance metadata service. Runs on the caller's thread; each metadata request has its own I/O
// context and requestor. The waits are injectable for tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rezeze_types.h"

// The virtual machine type text of an Azure instance, as GetVmType returns it.
inline constexpr std::string_view CloudKindName = "Azure";

const std::map<std::string, std::string>& HypervisorVendorTable();

std::string GetVmType();
std::vector<rezeze::TelemetryFlags> GetAzureTelemetryFlags();

bool IsVirtualModel();
bool IsAwsInstance();
bool HasVirtualBios();
bool IsAzureInstance();
std::string GetHypervisorName();
std::optional<std::string> GetAzureMetadata(const std::string& relativePath);
std::optional<std::string> GetLatestAzureApiVersion();

// Response-head waits of the metadata requests: 180 s for the probe, 60 s for the documents.
void SetMetadataTimeoutsForTesting(unsigned probeSeconds, unsigned requestSeconds);
