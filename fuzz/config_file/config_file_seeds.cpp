// Seeds of the settings file target: files that CConfigFile itself rewrote from settings such as the
// product keeps (a section line, CR LF ends), and a hand-edited one with comments and blanks; the
// first byte chooses whether '#' starts a comment.
#include <string>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  CConfigFile& config = CConfigFile::GetInstance("fuzz-seeds", "fuzz-seeds.cfg");
  config.SetValue(setting::kServer, "appliance.local");
  config.SetValue(setting::kPort, "9090");
  config.SetValue(setting::kGuid, "1c6a0f9e-4b2d-4e7a-9c3f-8d1b2a3c4d5e");
  config.SetValue(setting::kLocalCachePath, "\\\\nas\\cache #1");
  config.SetValue(setting::kBootSector, "-12");
  if (config.Sync()) {
    const std::string written = testbed::ReadAll(config.path());
    sink.Add("rewritten", std::string(1, '\0') + written);
    sink.Add("rewritten-keep-hash", "\x01" + written);
  }
  sink.Add("hand-edited", std::string(1, '\0') +
                              "# agent settings\n[Config]\n  SERVER = appliance.local   # the appliance\n"
                              "PORT=99999\nnot a setting\n\nUSE_ZIROVAD=true\r\nTHROTTLE=1.5e3\n");
}
