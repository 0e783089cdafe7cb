// MIGRATION: moves the protected system to another server (appliance to direct-to-cloud, back, or to
// another server of the same kind) by rewriting SERVER and, where the mode needs it, PERMID, with the
// agent service stopped. Runs on the item's handler thread; every outcome text goes through
// SetWorkItemResultMessage.
#pragma once

#include <cstdint>
#include <string>

#include "management/handlers/work_item_result.h"
#include "rezeze_types.h"

enum class MigrationMode : int { kApplianceToD2C = 0, kD2CToAppliance = 1, kMigration = 2, kInvalid = 3 };

// "APPLIANCE_TO_D2C", "D2C_TO_APPLIANCE", "MIGRATION" exactly; anything else is kInvalid.
MigrationMode ParseMigrationMode(const std::string& text);
// Whole-text matches of the host name and dotted IPv4 patterns (a host name longer than DNS allows,
// 253 characters, is not one).
bool IsValidFqdn(const std::string& text);
bool IsValidIPv4(const std::string& text);
// False (code 6, or 1 when rezeze.cfg cannot be loaded) with its texts when the request is invalid.
bool ValidateMigrationRequest(MigrationMode mode, const std::string& server, const std::string& permId,
                              rezeze::WORK_ITEM_RESULT& result);
std::int32_t MigrateProtectedSystem(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result);
