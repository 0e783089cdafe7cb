// Installed software that matters for backups: the antivirus product, the domain controller role,
// SQL Server and Exchange Server. Every answer is computed anew; failures give the negative answer.
// Runs on the caller's thread; the vendor list is immutable and shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rezeze_types.h"

const std::vector<std::string>& AntivirusVendorNames();

// One program that may be an antivirus product: the texts that may name its vendor (a WMI display
// name, or an uninstall entry's DisplayName and UninstallString).
using AntivirusCandidate = std::vector<std::string>;

std::vector<std::string> DetectAntivirusProducts(bool isWorkstation, bool useLegacySecurityCenter);
std::vector<AntivirusCandidate> QueryWmiAntivirusNames(bool useLegacySecurityCenter);
std::vector<AntivirusCandidate> ReadAllUninstallEntries();
// Each candidate becomes the first vendor named in it as a whole word (in list order), or is
// dropped; repeats are removed.
std::vector<std::string> KeepKnownAntivirusVendors(const std::vector<AntivirusCandidate>& candidates);
std::vector<rezeze::TelemetryFlags> MakeAntivirusFlags(std::vector<std::string>& names);

rezeze::TelemetryFlags GetDomainControllerFlag();
std::optional<std::wstring> DetectSqlServer();
bool DetectExchangeServer();
