// A settings file a person edited (rezeze.cfg and the other key=value files) through CConfigFile::Load,
// with and without '#' comments, then every typed getter on every key, then the rewrite. Checked: keys
// and values are single trimmed lines; a whole number in range is within its range; a file loaded
// whole can be rewritten, and loads back to the same settings; nothing throws.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/config/config_file.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

namespace {

constexpr char kWhiteSpace[] = " \t\n\v\f\r";

bool Trimmed(const std::string& text) {
  return text.empty() || (std::string_view(kWhiteSpace).find(text.front()) == std::string_view::npos &&
                          std::string_view(kWhiteSpace).find(text.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool keepHash = data[0] & 1;
  static CConfigFile& config = CConfigFile::GetInstance("fuzz", "fuzz.cfg");
  testbed::WriteAll(config.path(), std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  FUZZ_CHECK(config.Load(keepHash), "a readable settings file did not load");

  const std::map<std::string, std::string> values = config.values();
  for (const auto& [key, value] : values) {
    FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
               "a setting spans lines");
    FUZZ_CHECK(key.find('=') == std::string::npos, "a key holds '='");
    FUZZ_CHECK(Trimmed(key) && Trimmed(value), "a key or value keeps white space at an end");
    FUZZ_CHECK(keepHash || (key.find('#') == std::string::npos && value.find('#') == std::string::npos),
               "a comment was kept");
    (void)config.GetBoolText(key, false);
    (void)config.GetBoolOr(key, true);
    (void)config.GetUnsignedOr(key, 1);
    (void)config.GetIntOr(key, 1);
    (void)config.GetInt64Or(key, 1);
    (void)config.GetUInt64Or(key, 1);
    (void)config.GetDoubleOr(key, 1.0);
    (void)ParseBootSectorSetting(value);
    const IntegerSetting setting = config.GetIntegerIn(key, 1, 65535);
    if (setting.status == IntegerSetting::Status::kValid)
      FUZZ_CHECK(setting.value >= 1 && setting.value <= 65535, "a whole number outside its range was valid");
  }

  // Whatever loaded whole can be written back.
  const bool synced = config.Sync();
  FUZZ_CHECK(synced || size - 1 > CConfigFile::kMaxFileBytes, "a loaded settings file cannot be rewritten");
  if (synced) {
    FUZZ_CHECK(config.Load(keepHash), "a rewritten settings file did not load");
    FUZZ_CHECK(config.values() == values, "a rewritten settings file loads back different settings");
  }
  return 0;
}
