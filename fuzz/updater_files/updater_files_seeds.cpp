// Seeds of the updater files target: the agent's settings as CConfigFile rewrites them (SERVER and
// an update URL), and a version file with the build number the build stamp gives; the first byte
// chooses the reader.
#include <string>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  CConfigFile& config = CConfigFile::GetInstance("fuzz-updater-seeds", "fuzz-updater-seeds.cfg");
  config.SetValue(setting::kServer, "10.0.0.5");
  config.SetValue("UPDATE_URL", "https://updates.example.net/agent");
  if (config.Sync()) sink.Add("settings", std::string("\x01").append(testbed::ReadAll(config.path())));
  sink.Add("version", std::string(1, '\0') + "133792810840000000\r\n");
}
