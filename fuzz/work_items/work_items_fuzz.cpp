// The work item payloads: a script text (C:\temp\mgmt_script.txt) through ParseWorkItemScript, then
// each item's options as its handlers read them: FindWorkItemParam, the agent configuration update's
// ApplyOptionsToConfig over its table of keys, and the migration's ParseMigrationMode and
// ValidateMigrationRequest (with rezeze.cfg naming an address). Checked: types are 0, 1, 2 or 4; an
// option found is the item's own; each key of the table ends up with its option, removed, or (a kept
// key) as it was; an accepted migration names a server of the kind its mode asks for, a refused one
// carries its code and text; nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config_file.h"
#include "fuzz/support/fuzz_support.h"
#include "management/context/work_item_script.h"
#include "management/handlers/config_update.h"
#include "management/handlers/migration.h"
#include "management/handlers/work_item_result.h"
#include "testbed/files/whole_file.h"

namespace {

constexpr char kCurrentServer[] = "10.20.30.40";

void CheckConfigurationUpdate(const rezeze::WORK_ITEM& item) {
  static CConfigFile& config = CConfigFile::GetInstance("fuzz-update", "fuzz-update.cfg");
  static const ConfigurationTable table = MakeConfigurationTable();
  for (const auto& [key, option] : table) config.SetValue(key, "before");
  ApplyOptionsToConfig(config, table, item);
  for (const auto& [key, option] : table) {
    const auto found = item.params.find(option);
    if (found != item.params.end()) {
      FUZZ_CHECK(config.HasKey(key) && config.GetValue(key) == found->second, "an option did not set its key");
    } else if (IsKeptWhenAbsent(key)) {
      FUZZ_CHECK(config.GetValue(key) == "before", "a kept key changed without its option");
    } else {
      FUZZ_CHECK(!config.HasKey(key), "a key without its option stayed");
    }
  }
}

void CheckMigration(const rezeze::WORK_ITEM& item) {
  const std::string modeText = GetWorkItemParam(item, "--migration-mode");
  const MigrationMode mode = ParseMigrationMode(modeText);
  FUZZ_CHECK(mode != MigrationMode::kInvalid ||
                 (modeText != "APPLIANCE_TO_D2C" && modeText != "D2C_TO_APPLIANCE" && modeText != "MIGRATION"),
             "a migration mode was not recognised");
  const std::string server = GetWorkItemParam(item, "--server");
  const std::string permId = GetWorkItemParam(item, "--perm-id");
  rezeze::WORK_ITEM_RESULT result;
  if (ValidateMigrationRequest(mode, server, permId, result)) {
    FUZZ_CHECK(result.result_code == 0, "an accepted migration carries a code");
    if (mode == MigrationMode::kApplianceToD2C) FUZZ_CHECK(IsValidFqdn(server), "D2C accepted a server that is no name");
    if (mode == MigrationMode::kD2CToAppliance) FUZZ_CHECK(IsValidIPv4(server), "an appliance accepted a server that is no address");
    if (mode == MigrationMode::kMigration) FUZZ_CHECK(IsValidIPv4(server), "an address was replaced by what is no address");
  } else {
    FUZZ_CHECK(result.result_code == kWorkItemInvalidMigration || result.result_code == kWorkItemConfigLoadFailed,
               "a refused migration carries no code");
    FUZZ_CHECK(!result.report.empty(), "a refused migration says nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  testbed::WriteAll(fuzz::ExecutableFolder() / "rezeze.cfg", std::string("SERVER=") + kCurrentServer + "\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<rezeze::WORK_ITEM> items = ParseWorkItemScript(text);
  std::size_t separators = 1;
  for (std::size_t at = 0; (at = text.find("#NEWITEM", at)) != std::string_view::npos; ++at) ++separators;
  FUZZ_CHECK(items.size() <= separators, "more items than records");
  for (const rezeze::WORK_ITEM& item : items) {
    const int type = static_cast<int>(item.job_type);
    FUZZ_CHECK(type == 0 || type == 1 || type == 2 || type == 4, "a script carried a type it may not");
    for (const auto& [name, value] : item.params) {
      FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos, "an option spans lines");
      FUZZ_CHECK(FindWorkItemParam(item, name) == value, "an option is not found as it was given");
    }
    CheckConfigurationUpdate(item);
    CheckMigration(item);
  }
  return 0;
}
